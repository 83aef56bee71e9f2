#pragma once
// Decoding of frame bodies on the way of every relayed event. The core sends input events in
// plain shapes (flat objects of numbers, texts without escapes, lists of them); those are read
// here straight into the message, without building a JSON tree first. Any body outside those
// shapes, and every body that fails, goes to decode_msg_frame, whose result and error text
// are the reference: both give the same outcome for every body.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "extension_host/protocol/msg.h"

namespace drel::ext_host {

// What decode_msg_frame(body) gives.
std::expected<FrameEnvelope, std::string> decode_core_frame(std::string_view body);

// The direct reading alone: the message of an event body in the plain shapes, or none when the
// body is outside them (and decode_msg_frame must judge it). Exposed for tests that compare
// both readings.
std::optional<FrameEnvelope> decode_plain_event(std::string_view body);

}  // namespace drel::ext_host
