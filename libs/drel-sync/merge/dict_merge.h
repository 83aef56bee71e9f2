#pragma once
// Three-way merge of user dictionaries: the YAML head between "---" and "..." is one block,
// the body a set of rows keyed by their text and code, so that words added or changed on
// different devices all survive. Rows changed on both sides are decided by their weight.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "drel-sync/merge/dict_row_key.h"
#include "drel-sync/merge/merge_result.h"

namespace drel::sync {

inline constexpr std::string_view kDictHeadItem = "(词库头部)";

struct DictDocument {
  std::vector<std::string_view> header;  // lines without their line feed
  std::vector<std::string_view> body;
  bool ends_with_newline = false;
};

// A body's rows as a map from key to lines (the merge itself uses the flatter DictRowIndex).
struct DictRows {
  DictRows() = default;
  DictRows(DictRows&&) = default;
  DictRows& operator=(DictRows&&) = default;
  DictRows(const DictRows&) = delete;  // keys may point into `owned`
  DictRows& operator=(const DictRows&) = delete;

  std::vector<DictRowKey> order;  // keys by first appearance
  std::unordered_map<DictRowKey, std::vector<std::string_view>, DictRowKeyHash>
      lines;                      // key -> its lines, in file order
  std::deque<std::string> owned;  // key texts that are not slices of a line
};

// Views point into `text` (and keys into the lines), which must outlive the result.
DictDocument split_dict_document(std::string_view text);
DictRows index_dict_rows(const std::vector<std::string_view>& lines);
std::int64_t row_weight(std::string_view line, std::size_t weight_column);
// The weight column a head declares ("columns: [text, code, weight]"), 2 when it says nothing.
std::size_t dict_weight_column(const std::vector<std::string_view>& header);

// All texts must be valid UTF-8; the merge itself never fails. `older` (see
// `base_from_known_versions`) holds, for rows both sides changed, the value known to be the
// older one: the other side's row then wins whatever the weights, and a row one side changed
// and the other removed goes when the changed value is that older one.
MergeResult merge_dictionaries(std::optional<std::string_view> base, std::string_view ours, std::string_view theirs,
                               BothChanged both = BothChanged::HigherWeight,
                               std::optional<std::string_view> older = std::nullopt);

}  // namespace drel::sync
