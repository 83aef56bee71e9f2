#pragma once
// Three-way merge of user dictionaries: the YAML head between "---" and "..." is one block,
// the body a set of rows keyed by their text and code, so that words added or changed on
// different devices all survive. Rows changed on both sides are decided by their weight.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drel-sync/merge/merge_result.h"

namespace drel::sync {

inline constexpr std::string_view kDictHeadItem = "(词库头部)";

struct DictDocument {
  std::vector<std::string_view> header;  // lines without their line feed
  std::vector<std::string_view> body;
  bool ends_with_newline = false;
};

struct DictRows {
  std::vector<std::string> order;                                 // keys by first appearance
  std::map<std::string, std::vector<std::string_view>> lines;     // key -> its lines, in file order
};

// Views point into `text`, which must outlive the result.
DictDocument split_dict_document(std::string_view text);
DictRows index_dict_rows(const std::vector<std::string_view>& lines);
std::int64_t row_weight(std::string_view line, std::size_t weight_column);
// The weight column a head declares ("columns: [text, code, weight]"), 2 when it says nothing.
std::size_t dict_weight_column(const std::vector<std::string_view>& header);

// All three texts must be valid UTF-8; the merge itself never fails.
MergeResult merge_dictionaries(std::optional<std::string_view> base, std::string_view ours, std::string_view theirs);

}  // namespace drel::sync
