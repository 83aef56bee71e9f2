#pragma once
// A text given in pieces, parsed as parse_strict parses by default: a key repeated within one
// object is refused where it stands. A record written by this program lists each object's
// keys once, a large map of them in byte order, so only a map out of order costs a search.
#include <cstddef>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "drel-utils/json_stream.h"
#include "drel-utils/json_tree_builder.h"

namespace drel::utils::json {

std::expected<void, ParseError> parse_pieces_refusing_repeats(const NextPiece& next_piece, ValueEvents& events,
                                                              std::size_t max_depth = 128);

// The keys one open object has had so far.
class KeysSeen {
 public:
  // False when `key` came before.
  bool add(std::string key);

 private:
  std::vector<std::string> in_order_;  // while every key came after the one before it
  std::optional<std::set<std::string, std::less<>>> unordered_;
};

}  // namespace drel::utils::json
