#pragma once
// JSON bodies and frames of the extension protocol.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extension_host/protocol/msg.h"

namespace drel::ext_host {

// Bodies above this many bytes are refused by every reader.
inline constexpr std::uint32_t kMaxFrameBody = 1'048'576;

// Reads one body; the error is the text for the log line ("missing field `t`",
// "trailing characters at line 1 column 3", ...).
std::expected<FrameEnvelope, std::string> decode_msg_frame(std::string_view body);

// The body alone: compact JSON, members in ascending byte order, "v": 1, and "seq" and
// "dropped" only when not 0.
std::string encode_msg_body(const FrameEnvelope& frame);
// The whole frame: the 4-byte big-endian length, then the body, in one buffer.
std::string encode_msg_frame(const FrameEnvelope& frame);

// A message's own members ("t" and "v" included, the envelope's "seq" and "dropped" not),
// each encoded as `"key":value`, in ascending byte order of the keys and joined by commas: the
// part of a body that is the same for every extension an event goes to, so it is encoded once.
// One buffer, so that an event is encoded with one allocation, not one per member.
struct EncodedMembers {
  std::string text;
  // Where the envelope's members go: the offset in `text` of the first member whose key sorts
  // after "dropped" (after "seq"), or the end of `text` when none does.
  std::size_t dropped_at = 0;
  std::size_t seq_at = 0;

  bool operator==(const EncodedMembers&) const = default;
};

// Builds EncodedMembers from members given in ascending order of their keys.
class MembersBuilder {
 public:
  explicit MembersBuilder(std::size_t expected_bytes) { out_.text.reserve(expected_bytes); }
  // Begins the member `key`, for the caller to append `"key":value` to the text returned.
  std::string& start(std::string_view key);
  EncodedMembers finish() &&;

 private:
  // The envelope's places stay unknown until a key sorts after their names.
  EncodedMembers out_{.dropped_at = std::string::npos, .seq_at = std::string::npos};
};

EncodedMembers encode_msg_members(const Msg& msg);
// The frame of those members with one extension's envelope, exactly as encode_msg_frame
// gives it.
std::string frame_of_members(const EncodedMembers& encoded, std::uint64_t seq, std::uint64_t dropped);
// The same frame appended to `out`, so that a writer builds its frames in one buffer.
void append_frame_of_members(std::string& out, const EncodedMembers& encoded, std::uint64_t seq, std::uint64_t dropped);

}  // namespace drel::ext_host
