/*
 * Runs read_msg_frame over in-memory sources: consecutive frames, the size limit from both sides,
 * and streams that end or fail early.
 */
#include "extension_host/protocol/msg_frames.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "drel-frames/testing/string_source.h"
#include "extension_host/protocol/msg_codec.h"

namespace drel::ext_host {
namespace {

using frames::testing::StringSource;

// Big-endian, as the frames need it: each cast keeps the low 8 bits, so 10 becomes 00 00 00 0A.
std::string header(std::uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
          static_cast<char>(length)};
}

// The marker makes a wrongly successful read show up as a text mismatch.
std::string error_of(const FrameRead& read) {
  if (const auto* e = std::get_if<FrameError>(&read)) return e->text;
  return "<no error>";
}

TEST(FrameRead, ReadsConsecutiveFramesThenEnd) {
  StringSource source(encode_msg_frame({Ping{}}) + encode_msg_frame({Shutdown{}}));
  EXPECT_TRUE(std::holds_alternative<Ping>(std::get<FrameEnvelope>(read_msg_frame(source)).msg));
  EXPECT_TRUE(std::holds_alternative<Shutdown>(std::get<FrameEnvelope>(read_msg_frame(source)).msg));
  EXPECT_TRUE(std::holds_alternative<EndOfInput>(read_msg_frame(source)));
}

TEST(FrameRead, LimitIsInclusive) {
  // A body of exactly the limit: an options message padded with spaces.
  std::string body = R"({"t":"ping"})";
  // The JSON is 12 bytes; the decoder accepts spaces after it.
  body.resize(kMaxFrameBody, ' ');
  StringSource ok(header(kMaxFrameBody) + body);
  EXPECT_TRUE(std::holds_alternative<FrameEnvelope>(read_msg_frame(ok)));

  StringSource too_long(header(kMaxFrameBody + 1) + "xxxx");
  EXPECT_EQ(error_of(read_msg_frame(too_long)), "帧长 1048577 超过上限");
  EXPECT_EQ(too_long.consumed(), 4u);  // no body byte was read
}

TEST(FrameRead, EndsAndCutsAreTold) {
  // Two of the four length bytes count as the end, not as an error.
  StringSource half_length(std::string("\0\0", 2));
  EXPECT_TRUE(std::holds_alternative<EndOfInput>(read_msg_frame(half_length)));
  // Ten bytes are announced and four follow.
  StringSource cut_body(header(10) + "{\"t\"");
  EXPECT_EQ(error_of(read_msg_frame(cut_body)), "failed to fill whole buffer");
  // A length of 0 is a valid frame; it is the decoder that refuses its empty body.
  StringSource empty_body(header(0));
  EXPECT_EQ(error_of(read_msg_frame(empty_body)), "EOF while parsing a value at line 1 column 0");
  StringSource failing(header(10) + "{", 3, EIO);
  EXPECT_EQ(error_of(read_msg_frame(failing)), "Input/output error");
}

}  // namespace
}  // namespace drel::ext_host
