#pragma once
// Parsing a JSON text that is never held whole: the text comes in pieces and its events go to
// a handler that keeps only what it needs. The checks, errors and error places are those of
// parse_strict (json.h); what repeated keys mean is the handler's business.
#include <cstddef>
#include <expected>
#include <functional>
#include <string_view>

#include "drel-utils/json.h"

namespace drel::utils::json {

// The text's next piece; an empty one at its end.
using NextPiece = std::function<std::string_view()>;

// A text already whole, given as one piece and then its end.
NextPiece one_piece(std::string_view text);

// Refuses a byte-order mark before the value, nesting deeper than `max_depth` and anything
// but white space after the value. A handler's false stops the parse as refused ("invalid
// JSON" where the parser stood).
std::expected<void, ParseError> parse_pieces(const NextPiece& next_piece, nlohmann::json_sax<Value>& events,
                                             std::size_t max_depth = 128);

}  // namespace drel::utils::json
