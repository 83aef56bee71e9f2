/*
 * Checks reading through a string source that deals out short reads and fails on demand, and
 * reading and writing through real pipes and a descriptor that is not open. Expected bytes come
 * from prefix and frame, which build the format on their own, so a mistake in the library's
 * encoding is not mirrored in the expectation.
 */
#include "drel-frames/frames.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "drel-frames/testing/string_source.h"
#include "drel-platform/unique_fd.h"

namespace drel::frames {
namespace {

using testing::StringSource;

std::string prefix(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16 & 0xFF), static_cast<char>(n >> 8 & 0xFF),
          static_cast<char>(n & 0xFF)};
}

std::string frame(std::string_view body) { return prefix(static_cast<std::uint32_t>(body.size())) + std::string(body); }

TEST(Frames, ReadsBodiesBackToBackThenTheEnd) {
  // One byte per read splits the prefix everywhere; three stops a read inside it and leaves one
  // byte for the next; 1000 lets each request be met whole.
  for (std::size_t per_read : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
    StringSource source(frame("first") + frame("") + frame("third"), per_read);
    EXPECT_EQ(std::get<std::string>(read_frame(source, 10)), "first");
    EXPECT_EQ(std::get<std::string>(read_frame(source, 10)), "");
    EXPECT_EQ(std::get<std::string>(read_frame(source, 10)), "third");
    EXPECT_TRUE(std::holds_alternative<FrameEnd>(read_frame(source, 10))) << per_read;
  }
}

TEST(Frames, EndInsideTheLengthIsTheEnd) {
  // The explicit counts keep the zero bytes, at which a plain literal would end.
  for (std::string bytes : {std::string(), std::string("\0", 1), std::string("\0\0\0", 3)}) {
    StringSource source(bytes);
    EXPECT_TRUE(std::holds_alternative<FrameEnd>(read_frame(source, 10))) << bytes.size();
  }
}

TEST(Frames, FailuresSayWhatWentWrong) {
  using Kind = FrameError::Kind;
  struct Case {
    const char* name;
    std::string bytes;
    int error_at_end;
    Kind kind;
    std::size_t length, got;
    int code;
  } cases[] = {
      {"one over the limit", prefix(11) + "01234567890", 0, Kind::TooLong, 11, 0, 0},
      {"the largest length", prefix(0xFFFFFFFF), 0, Kind::TooLong, 0xFFFFFFFF, 0, 0},
      {"ends inside the body", prefix(10) + "abc", 0, Kind::Cut, 10, 3, 0},
      {"fails inside the length", std::string("\0\0", 2), EIO, Kind::ReadFailed, 0, 0, EIO},
      {"fails inside the body", prefix(10) + "abc", ECONNRESET, Kind::ReadFailed, 10, 0, ECONNRESET},
  };
  for (const auto& c : cases) {
    // At three bytes per read, prefix(10) + "abc" gives the prefix in reads of 3 and 1 and the
    // body its 3 bytes, and the next read ends or fails. Only Cut reports those 3 in `got`; a
    // failed read leaves it 0.
    StringSource source(c.bytes, 3, c.error_at_end);
    FrameRead read = read_frame(source, 10);
    ASSERT_TRUE(std::holds_alternative<FrameError>(read)) << c.name;
    const FrameError& error = std::get<FrameError>(read);
    EXPECT_EQ(error.kind, c.kind) << c.name;
    EXPECT_EQ(error.length, c.length) << c.name;
    EXPECT_EQ(error.got, c.got) << c.name;
    EXPECT_EQ(error.code, c.code) << c.name;
  }
}

TEST(Frames, TheLimitIsInclusiveAndAnOverLongBodyIsNeverRead) {
  StringSource at_limit(frame("0123456789"));
  EXPECT_EQ(std::get<std::string>(read_frame(at_limit, 10)), "0123456789");
  StringSource over(frame("0123456789x"));
  EXPECT_TRUE(std::holds_alternative<FrameError>(read_frame(over, 10)));
  // Only the prefix was taken: the length 11 in it was enough to refuse.
  EXPECT_EQ(over.consumed(), 4u);
}

TEST(Frames, FrameBytesRefusesABodyOverTheLimit) {
  EXPECT_EQ(*frame_bytes("abc", 3), frame("abc"));
  auto over = frame_bytes("abcd", 3);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, FrameError::Kind::TooLong);
  EXPECT_EQ(over.error().length, 4u);
}

TEST(Frames, WrittenFramesReadBackAndAnOverLongOneWritesNothing) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  platform::UniqueFd read_end(fds[0]);
  platform::UniqueFd write_end(fds[1]);
  const std::string large(20000, 'x');  // longer than the reader's buffer
  // Writing from a second thread lets the reader drain the pipe while frames are still to come.
  std::thread writer([&] {
    EXPECT_FALSE(write_frame(write_end.get(), "too long", 4));
    EXPECT_TRUE(write_frame(write_end.get(), "small", 30000));
    EXPECT_TRUE(write_frame(write_end.get(), large, 30000));
    // The reader's last read_frame sees the end only once no write end is open; until then it
    // would block.
    write_end.reset();
  });
  FdSource source(read_end.get());
  EXPECT_EQ(std::get<std::string>(read_frame(source, 30000)), "small");
  // The body is larger than the 8,192-byte buffer: bytes read ahead come first, then requests of
  // at least that size go straight into the body.
  EXPECT_EQ(std::get<std::string>(read_frame(source, 30000)), large);
  EXPECT_TRUE(std::holds_alternative<FrameEnd>(read_frame(source, 30000)));
  writer.join();
}

// A body built in place behind room for its length goes out as write_frame sends it.
TEST(Frames, AFrameBuiltInPlaceReadsBackAndAnOverLongOneWritesNothing) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  platform::UniqueFd read_end(fds[0]);
  platform::UniqueFd write_end(fds[1]);
  std::string too_long = std::string(kLengthBytes, '\0') + "too long";
  auto refused = write_frame_in_place(write_end.get(), too_long, 4);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FrameError::Kind::TooLong);
  std::string empty(kLengthBytes, '\0');
  // Nothing but the room is an empty body, sent as four zero bytes.
  EXPECT_TRUE(write_frame_in_place(write_end.get(), empty, 4));
  std::string small = std::string(kLengthBytes, '\0') + "small";
  EXPECT_TRUE(write_frame_in_place(write_end.get(), small, 5));
  write_end.reset();
  std::string written(64, '\0');
  // Both frames, 4 + 9 bytes, are already in the pipe, so one read takes them; a byte of the
  // refused frame would show up in front.
  written.resize(static_cast<std::size_t>(::read(read_end.get(), written.data(), written.size())));
  EXPECT_EQ(written, frame("") + frame("small"));
}

TEST(Frames, ABrokenInputFailsOrEndsAsTheReaderChose) {
  // Descriptor -1 is never open, so the read gives EBADF, which BrokenInput::Ends below turns into
  // an end.
  FdSource fails(-1);
  FrameRead read = read_frame(fails, 10);
  ASSERT_TRUE(std::holds_alternative<FrameError>(read));
  EXPECT_EQ(std::get<FrameError>(read).kind, FrameError::Kind::ReadFailed);
  EXPECT_EQ(std::get<FrameError>(read).code, EBADF);

  FdSource ends(-1, BrokenInput::Ends);
  EXPECT_TRUE(std::holds_alternative<FrameEnd>(read_frame(ends, 10)));
}

TEST(Frames, AFailedWriteGivesTheSystemsCode) {
  auto written = write_frame(-1, "x", 10);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, FrameError::Kind::WriteFailed);
  EXPECT_EQ(written.error().code, EBADF);
}

}  // namespace
}  // namespace drel::frames
