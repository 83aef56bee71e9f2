#pragma once
// Raw deflate streams (RFC 1951, no zlib or gzip wrapper). Every inflate has an output
// cap, so a damaged or hostile stream cannot exhaust memory.
#include <cstddef>
#include <optional>

#include "drel-utils/bytes.h"

namespace drel::sync {

inline constexpr int kDeflateLevel = 6;

// The whole input deflated at level 6.
utils::Bytes deflate_raw(utils::ByteView input);

// The deflated input when it is at most `max_output` bytes long, else none. Stops as soon
// as the output passes the limit, so an incompressible input costs one partial pass.
std::optional<utils::Bytes> deflate_raw_within(utils::ByteView input, std::size_t max_output);

// The inflated stream, or none when the stream is malformed, truncated, followed by
// further bytes, or would produce more than `cap` bytes. Partial output is wiped.
std::optional<utils::Bytes> inflate_raw(utils::ByteView input, std::size_t cap);

}  // namespace drel::sync
