#pragma once
// Reading a JSON object member by member without copying its string values: for texts that
// hold secrets. The generic reader copies every text through growing buffers it frees
// unwiped; here each value stays a view into the caller's text, and the caller decodes the
// strings it wants straight into buffers of their exact size that it wipes itself.
// The checks are those of parse_strict (no byte-order mark, nothing after the value, nesting
// at most 128 deep, no repeated key in any object unless asked, well-formed UTF-8, numbers
// within a double's range) and the errors never quote the input.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drel-utils/json.h"

namespace drel::utils::json {

struct RawMember {
  std::string key;         // decoded; keys name fields and hold nothing secret
  std::string_view value;  // the value's text as written (a string with its quotes)
  std::string_view kind;   // kind_name's word for the value
};

struct RawRecord {
  std::string_view kind;           // kind_name's word for the top-level value
  std::vector<RawMember> members;  // of a top-level object, in the text's order
};

// Repeated keys are refused in every object unless `repeats` is Kept: then each occurrence is
// listed (for a reader that must see every copy of a value, as the generic parser keeps the last).
enum class RawRepeats { Refused, Kept };
std::expected<RawRecord, ParseError> read_raw_members(std::string_view text, RawRepeats repeats = RawRepeats::Refused);

// A string value as read_raw_members gave it: the size of its decoded text, and the decoding
// into a buffer of exactly that size.
std::size_t decoded_size(std::string_view raw_string);
void decode_string(std::string_view raw_string, std::span<char> out);

}  // namespace drel::utils::json
