#include "drel-sync/learn/row_merge.h"

#include <optional>

#include "drel-sync/learn/decimal.h"
#include "drel-sync/learn/row_walk.h"
#include "drel-utils/text.h"

namespace drel::sync {
namespace {

inline constexpr std::uint64_t kMaxCount = 4294967295ULL;

// The merged value of one extra column among the upserts carrying the latest stamp.
std::string merged_extra(std::string_view column, std::size_t index, const std::vector<const Upsert*>& latest) {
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
  return best ? std::string(best->second) : std::string();
}

}  // namespace

TableRows merge_rows(LearnKind kind, ContributionRefs list, const TableRows& current) {
  const auto columns = extra_columns(kind);
  TableRows merged;
  RowWalk walk(list);
  auto local = current.begin();
  std::vector<const Upsert*> carrying;
  // Every row some contribution upserts, in order: each contribution is walked once.
  for (const RowKey* row = walk.first_upsert_row(); row != nullptr; row = walk.upsert_row_after(*row)) {
    walk.seek(*row);
    carrying.clear();
    for (const Upsert* upsert : walk.upserts()) {
      if (upsert != nullptr && upsert->stamp == walk.latest()) carrying.push_back(upsert);
    }
    if (carrying.empty()) continue;
    TableRow out;
    std::uint64_t count = 0;
    for (const Upsert* upsert : carrying) count = saturating_add(count, upsert->count);
    out.count = std::min(count, kMaxCount);
    for (std::size_t i = 0; i < columns.size(); ++i) out.extras.push_back(merged_extra(columns[i], i, carrying));
    while (local != current.end() && local->first < *row) ++local;
    if (local != current.end() && local->first == *row) {
      out.key = local->second.key;
      out.text = local->second.text;
    } else {
      const Upsert* smallest = carrying.front();
      for (const Upsert* upsert : carrying) {
        if (std::tie(upsert->key, upsert->text) < std::tie(smallest->key, smallest->text)) smallest = upsert;
      }
      out.key = smallest->key;
      out.text = smallest->text;
    }
    merged.emplace_hint(merged.end(), *row, std::move(out));
  }
  return merged;
}

}  // namespace drel::sync
