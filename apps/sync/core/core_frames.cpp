/*
 * Carries messages between the core and the service over file descriptors, leaving the framing
 * itself to the shared frames code and adding the size limit, the error texts and the wiping of
 * secrets. Input goes from raw body to decoded message, with the end of input kept apart from
 * failures on the way. Output is encoded and framed in one call, except that a reply marked as
 * holding a secret takes a path of its own.
 */
#include "sync/core/core_frames.h"

#include "drel-platform/secret_buffer.h"
#include "drel-platform/system_error.h"

namespace drel::sync_service {
namespace {

std::string error_text(const frames::FrameError& error) {
  switch (error.kind) {
    case frames::FrameError::Kind::TooLong: return frame_too_long_text(error.length);
    case frames::FrameError::Kind::Cut:
      return "输入在帧体中途结束（已读 " + std::to_string(error.got) + " / " + std::to_string(error.length) + " 字节）";
    // Both kinds carry a system error code, so they leave the switch and share the text built
    // below it.
    case frames::FrameError::Kind::ReadFailed:
    case frames::FrameError::Kind::WriteFailed: break;
  }
  return platform::system_error_text(error.code) + " (os error " + std::to_string(error.code) + ")";
}

// A key text or a link: the frame is built in one buffer that wipes every block it gives up, and
// is wiped itself once written.
std::expected<void, std::string> write_secret_reply(int fd, const ipc::CommandReplyMsg& reply) {
  // Starts with room for the length prefix, so the reply is appended behind it and the frame can
  // be completed in this same buffer.
  platform::SecretText frame(frames::kLengthBytes, '\0');
  ipc::append_reply(frame, reply);
  auto written = frames::write_frame_in_place(fd, frame, kMaxFrameBytes);
  // Wiped before the result is checked, so a failed write clears the bytes too.
  platform::wipe(frame);
  if (!written) return std::unexpected(error_text(written.error()));
  return {};
}

}  // namespace

std::string frame_too_long_text(std::size_t length) { return "帧长 " + std::to_string(length) + " 超过上限"; }

RawFrame read_frame_body(FdReader& reader) {
  frames::FrameRead read = frames::read_frame(reader, kMaxFrameBytes);
  if (auto* body = std::get_if<std::string>(&read)) return std::move(*body);
  if (std::holds_alternative<FrameEnd>(read)) return FrameEnd{};
  return FrameError{error_text(std::get<frames::FrameError>(read))};
}

DecodedFrame read_frame(FdReader& reader) {
  RawFrame raw = read_frame_body(reader);
  if (auto* end = std::get_if<FrameEnd>(&raw)) return *end;
  if (auto* error = std::get_if<FrameError>(&raw)) return std::move(*error);
  // A command may carry a key, a link or a password: the frame's bytes are wiped once read.
  std::string& body = std::get<std::string>(raw);
  // Set up before decoding, so the bytes are wiped on both returns below, a decoding error
  // included.
  const platform::WipeAtExit wipe_body(body);
  auto message = ipc::decode_to_sync(body);
  if (!message) return FrameError{std::move(message.error())};
  return std::move(*message);
}

std::expected<std::string, std::string> frame_bytes(std::string_view body) {
  auto bytes = frames::frame_bytes(body, kMaxFrameBytes);
  if (!bytes) return std::unexpected(error_text(bytes.error()));
  return std::move(*bytes);
}

std::expected<void, std::string> write_frame(int fd, const ipc::FromSync& message) {
  const auto* reply = std::get_if<ipc::CommandReplyMsg>(&message.body);
  // The flag on the reply alone decides this; a reply that carries a key without setting it would
  // go through the ordinary encoder.
  if (reply != nullptr && reply->holds_secret) return write_secret_reply(fd, *reply);
  auto written = frames::write_frame(fd, ipc::encode_from_sync(message), kMaxFrameBytes);
  if (!written) return std::unexpected(error_text(written.error()));
  return {};
}

}  // namespace drel::sync_service
