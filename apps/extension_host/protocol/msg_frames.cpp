/*
 * Reads one frame from a byte source and turns it into a message, the end of input, or an error
 * text. The shared reader takes the bytes and enforces the size limit; only a whole body goes on
 * to decode_core_frame.
 */
#include "extension_host/protocol/msg_frames.h"

#include "drel-frames/frames.h"
#include "drel-platform/system_error.h"
#include "drel-utils/fill.h"
#include "extension_host/protocol/core_frame_decoder.h"
#include "extension_host/protocol/msg_codec.h"
#include "extension_host/texts.h"

namespace drel::ext_host {
namespace {

// TooLong names the announced length; failed reads and writes leave the switch and are told by
// their system error code.
std::string error_text(const frames::FrameError& error) {
  switch (error.kind) {
    case frames::FrameError::Kind::TooLong: return utils::fill(host_text::kFrameTooLong, error.length);
    case frames::FrameError::Kind::Cut: return std::string(host_text::kFrameBodyCutShort);
    case frames::FrameError::Kind::ReadFailed:
    case frames::FrameError::Kind::WriteFailed: break;
  }
  return platform::system_error_text(error.code);
}

}  // namespace

FrameRead read_msg_frame(ByteSource& source) {
  frames::FrameRead read = frames::read_frame(source, kMaxFrameBody);
  if (std::holds_alternative<frames::FrameEnd>(read)) return EndOfInput{};
  if (const auto* error = std::get_if<frames::FrameError>(&read)) return FrameError{error_text(*error)};
  // The get cannot throw: end and error have returned above.
  auto frame = decode_core_frame(std::get<std::string>(read));
  if (!frame) return FrameError{frame.error()};
  return std::move(*frame);
}

}  // namespace drel::ext_host
