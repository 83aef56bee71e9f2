#include "drel-sync/learn/row_merge.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>

#include "drel-sync/learn/decimal.h"
#include "drel-sync/learn/row_walk.h"
#include "drel-utils/text.h"

namespace drel::sync {
namespace {

inline constexpr std::uint64_t kMaxCount = 4294967295ULL;

// The merged value of one extra column among the upserts carrying the latest stamp: a view
// into one of them.
std::string_view merged_extra(std::string_view column, std::size_t index, const std::vector<const Upsert*>& latest) {
  const bool smallest_wins = column == "created_at";
  std::optional<std::pair<std::uint64_t, std::string_view>> best;
  for (const Upsert* upsert : latest) {
    const std::string_view value = index < upsert->extras.size() ? std::string_view(upsert->extras[index]) : "";
    if (utils::trim_unicode_whitespace(value).empty()) continue;
    const std::uint64_t number = number_or_zero(value);
    if (!best) {
      best.emplace(number, value);
      continue;
    }
    const bool better_number = smallest_wins ? number < best->first : number > best->first;
    if (better_number || (number == best->first && value < best->second)) best.emplace(number, value);
  }
  return best ? best->second : std::string_view();
}

// One merged row as views into the contributions and the local table, valid until the next row.
struct MergedRow {
  const std::string* key;
  const std::string* text;
  std::uint64_t count;
  std::span<const std::string_view> extras;
};

// A table's rows walked from its text while they come in strictly ascending order, as a table
// written here holds them; at a row out of order (moved by hand, or written twice) the walk
// ends, and the caller reads the table parsed instead.
class AscendingRows {
 public:
  explicit AscendingRows(TableRowCursor rows) : rows_(std::move(rows)) {}
  bool done() const { return out_of_order_ || rows_.done(); }
  const RowKey& key() const { return rows_.key(); }
  const TableRow& row() const { return rows_.row(); }
  void advance() {
    passed_ = rows_.key();
    rows_.advance();
    out_of_order_ = !rows_.done() && !(passed_ < rows_.key());
  }
  // Whether every row, the rest walked now, came in order: a merge may stop before the end, and
  // a row out of order further on means its result does not stand.
  bool ascending_to_end() {
    while (!done()) advance();
    return !out_of_order_;
  }

 private:
  TableRowCursor rows_;
  RowKey passed_;
  bool out_of_order_ = false;
};

std::optional<AscendingRows> walk_rows(LearnKind kind, std::string_view text) {
  auto rows = TableRowCursor::open(kind, text);
  if (!rows) return std::nullopt;
  return AscendingRows(std::move(*rows));
}

// Hands every merged row to `take` in row order until it returns false; false then. `local`
// walks the table's rows (done, key, row, advance) for the written form of each row it holds.
template <class Rows, class Take>
bool for_each_merged_row(LearnKind kind, ContributionRefs list, Rows&& local, Take take) {
  const auto columns = extra_columns(kind);
  RowWalk walk(list);
  std::vector<const Upsert*> carrying;
  std::vector<std::string_view> extras(columns.size());
  // Every row some contribution upserts, in order: each contribution is walked once.
  for (const RowKey* row = walk.first_upsert_row(); row != nullptr; row = walk.upsert_row_after(*row)) {
    walk.seek(*row);
    carrying.clear();
    for (const Upsert* upsert : walk.upserts()) {
      if (upsert != nullptr && upsert->stamp == walk.latest()) carrying.push_back(upsert);
    }
    if (carrying.empty()) continue;
    std::uint64_t count = 0;
    for (const Upsert* upsert : carrying) count = saturating_add(count, upsert->count);
    for (std::size_t i = 0; i < columns.size(); ++i) extras[i] = merged_extra(columns[i], i, carrying);
    MergedRow out{nullptr, nullptr, std::min(count, kMaxCount), extras};
    while (!local.done() && local.key() < *row) local.advance();
    if (!local.done() && local.key() == *row) {
      out.key = &local.row().key;
      out.text = &local.row().text;
    } else {
      const Upsert* smallest = carrying.front();
      for (const Upsert* upsert : carrying) {
        if (std::tie(upsert->key, upsert->text) < std::tie(smallest->key, smallest->text)) smallest = upsert;
      }
      out.key = &smallest->key;
      out.text = &smallest->text;
    }
    if (!take(*row, out)) return false;
  }
  return true;
}

// Whether the merged rows are exactly the table's, walked by `expected` (while `local` gives the
// written forms).
template <class Rows>
bool keeps_rows(LearnKind kind, ContributionRefs list, Rows&& local, Rows&& expected) {
  const bool same = for_each_merged_row(kind, list, local, [&](const RowKey& row, const MergedRow& out) {
    if (expected.done() || expected.key() != row) return false;
    const TableRow& held = expected.row();
    if (held.count != out.count || held.key != *out.key || held.text != *out.text ||
        !std::equal(held.extras.begin(), held.extras.end(), out.extras.begin(), out.extras.end())) {
      return false;
    }
    expected.advance();
    return true;
  });
  return same && expected.done();
}

template <class Rows>
std::string format_merged(LearnKind kind, ContributionRefs list, const LearnTable& frame, Rows&& local,
                          std::string_view group, std::optional<std::string_view> sync,
                          std::vector<std::string>* warnings) {
  auto each_row = [&](const TableRowSink& take) {
    for_each_merged_row(kind, list, local, [&](const RowKey&, const MergedRow& out) {
      take(TableRowView{*out.key, *out.text, out.count, out.extras});
      return true;
    });
  };
  return format_learn_table_with(frame, each_row, kind, group, sync, warnings);
}

}  // namespace

TableRows merge_rows(LearnKind kind, ContributionRefs list, const TableRows& current) {
  TableRows merged;
  for_each_merged_row(kind, list, RowMapCursor(current), [&](const RowKey& row, const MergedRow& out) {
    TableRow made{*out.key, *out.text, out.count, std::vector<std::string>(out.extras.begin(), out.extras.end())};
    merged.emplace_hint(merged.end(), row, std::move(made));
    return true;
  });
  return merged;
}

std::string format_merged_table(LearnKind kind, ContributionRefs list, const LearnTable& current,
                                std::string_view group, std::optional<std::string_view> sync,
                                std::vector<std::string>* warnings) {
  return format_merged(kind, list, current, RowMapCursor(current.rows), group, sync, warnings);
}

bool merge_keeps_rows(LearnKind kind, ContributionRefs list, const TableRows& current) {
  return keeps_rows(kind, list, RowMapCursor(current), RowMapCursor(current));
}

std::optional<bool> merge_keeps_rows(LearnKind kind, ContributionRefs list, std::string_view table_text) {
  auto local = walk_rows(kind, table_text);
  auto expected = walk_rows(kind, table_text);
  if (!local || !expected) return std::nullopt;
  const bool same = keeps_rows(kind, list, *local, *expected);
  if (!local->ascending_to_end() || !expected->ascending_to_end()) return std::nullopt;
  return same;
}

std::optional<std::string> format_merged_table(LearnKind kind, ContributionRefs list, const LearnTable& frame,
                                               std::string_view table_text, std::string_view group,
                                               std::optional<std::string_view> sync,
                                               std::vector<std::string>* warnings) {
  auto local = walk_rows(kind, table_text);
  if (!local) return std::nullopt;
  const std::size_t first_warning = warnings ? warnings->size() : 0;
  std::string text = format_merged(kind, list, frame, *local, group, sync, warnings);
  if (local->ascending_to_end()) return text;
  if (warnings) warnings->resize(first_warning);
  return std::nullopt;
}

}  // namespace drel::sync
