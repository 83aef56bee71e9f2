#pragma once
// The extension protocol's frames over the shared frame reader: bodies up to kMaxFrameBody,
// decoded as messages, failures told in the texts the protocol's peers expect.
#include <string>
#include <variant>

#include "drel-frames/byte_source.h"
#include "extension_host/protocol/msg.h"

namespace drel::ext_host {

using frames::ByteSource;
using frames::FdSource;

// The peer closed the link between frames (or inside a length).
struct EndOfInput {};
struct FrameError {
  std::string text;
};
using FrameRead = std::variant<FrameEnvelope, EndOfInput, FrameError>;

// Blocks until a whole frame arrived. A length above the limit is refused before any body byte
// is read; the stream is then out of step and must not be read further.
FrameRead read_msg_frame(ByteSource& source);

}  // namespace drel::ext_host
