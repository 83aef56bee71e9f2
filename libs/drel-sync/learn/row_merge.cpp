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

// Hands every merged row to `take` in row order until it returns false; false then.
template <class Take>
bool for_each_merged_row(LearnKind kind, ContributionRefs list, const TableRows& current, Take take) {
  const auto columns = extra_columns(kind);
  RowWalk walk(list);
  auto local = current.begin();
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
    while (local != current.end() && local->first < *row) ++local;
    if (local != current.end() && local->first == *row) {
      out.key = &local->second.key;
      out.text = &local->second.text;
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

}  // namespace

TableRows merge_rows(LearnKind kind, ContributionRefs list, const TableRows& current) {
  TableRows merged;
  for_each_merged_row(kind, list, current, [&](const RowKey& row, const MergedRow& out) {
    TableRow made{*out.key, *out.text, out.count, std::vector<std::string>(out.extras.begin(), out.extras.end())};
    merged.emplace_hint(merged.end(), row, std::move(made));
    return true;
  });
  return merged;
}

std::string format_merged_table(LearnKind kind, ContributionRefs list, const LearnTable& current,
                                std::string_view group, std::optional<std::string_view> sync,
                                std::vector<std::string>* warnings) {
  auto each_row = [&](const TableRowSink& take) {
    for_each_merged_row(kind, list, current.rows, [&](const RowKey&, const MergedRow& out) {
      take(TableRowView{*out.key, *out.text, out.count, out.extras});
      return true;
    });
  };
  return format_learn_table_with(current, each_row, kind, group, sync, warnings);
}

bool merge_keeps_rows(LearnKind kind, ContributionRefs list, const TableRows& current) {
  auto expected = current.begin();
  const bool same = for_each_merged_row(kind, list, current, [&](const RowKey& row, const MergedRow& out) {
    if (expected == current.end() || expected->first != row) return false;
    const TableRow& held = expected->second;
    if (held.count != out.count || held.key != *out.key || held.text != *out.text ||
        !std::equal(held.extras.begin(), held.extras.end(), out.extras.begin(), out.extras.end())) {
      return false;
    }
    ++expected;
    return true;
  });
  return same && expected == current.end();
}

}  // namespace drel::sync
