/*
 * Turns the difference between two states of a learned table into stamped upserts and removals in
 * a contribution. The public recorders end in one merge walk over current and base rows, except
 * where identical tables or a large wipe take a shortcut. Additions and increments reuse the
 * latest stamp known for the row, while losses take a fresh one with a higher generation. Stamps
 * are compared strictly, so an upsert survives a removal or epoch with an equal stamp. Anything
 * below the contribution's epoch is dropped after each recording and each combination.
 */
#include "drel-sync/learn/row_changes.h"

#include <algorithm>

#include "drel-sync/learn/decimal.h"

namespace drel::sync {
namespace {

void take_newer(Stamp& latest, const Stamp& candidate) {
  if (latest < candidate) latest = candidate;
}

std::uint64_t next_gen(std::uint64_t gen) { return saturating_add(gen, 1); }

// The generation passes the latest one even when the floor lags behind: latest 7 with floor 5
// gives 8, with floor 100 gives 100.
Stamp fresh_stamp(const Stamp& latest, std::uint64_t floor, std::string_view device) {
  return Stamp{std::max(floor, next_gen(latest.gen)), std::string(device)};
}

// Largest generation of every stamp in the list: epochs, upserts and removals.
std::uint64_t largest_gen(const Contribution& own, ContributionRefs others) {
  std::uint64_t largest = ContributionView(own).largest_gen();
  for (const ContributionView& other : others) largest = std::max(largest, other.largest_gen());
  return largest;
}

void drop_older_than_epoch(Contribution& c) {
  std::erase_if(c.upserts, [&](const auto& entry) { return entry.second.stamp < c.epoch; });
  std::erase_if(c.removals, [&](const auto& entry) { return entry.second.stamp < c.epoch; });
}

// The "last_used" kept on an increment: the upsert's own value when its number is larger.
void merge_extras(LearnKind kind, std::vector<std::string>& held, const std::vector<std::string>& current) {
  // Entries after the first come from the current row; only the first can be carried over from the
  // held upsert.
  std::vector<std::string> next = current;
  if (kind != LearnKind::Temp && !held.empty() && !next.empty() && number_or_zero(held[0]) > number_or_zero(next[0])) {
    next[0] = held[0];
  }
  held = std::move(next);
}

}  // namespace

// An epoch covers every row, so it counts even in a contribution that has no entry for this one.
Stamp latest_row_stamp(const RowKey& row, ContributionRefs list) {
  Stamp latest;
  Stamp found;
  for (const ContributionView& c : list) {
    take_newer(latest, c.epoch());
    // The out parameter is read only after the lookup reports a stamp, so a value left from an
    // earlier contribution is not reused.
    if (c.removal_stamp(row, found)) take_newer(latest, found);
    if (c.upsert_stamp(row, found)) take_newer(latest, found);
  }
  return latest;
}

std::vector<RowKey> stale_row_keys(ContributionView contribution, ContributionRefs list) {
  std::vector<RowKey> stale;
  RowWalk walk(list);
  contribution.each_upsert([&](const RowKey& row, const Stamp& stamp) {
    walk.seek(row);
    if (stamp < walk.latest()) stale.push_back(row);
  });
  return stale;
}

// Other kinds weigh 0, so the weight comparison in the row walk can mark a row as lighter only for
// Temp.
std::uint64_t row_weight(LearnKind kind, std::span<const std::string> extras) {
  if (kind != LearnKind::Temp || extras.empty()) return 0;
  return number_or_zero(extras[0]);
}

void record_upsert(Contribution& contribution, const RowKey& row, std::string_view key, std::string_view text,
                   const Stamp& stamp, std::uint64_t count, std::vector<std::string> extras) {
  // An existing entry keeps its first key and text; stamp, count and extras are replaced, not
  // added up.
  auto [it, inserted] = contribution.upserts.try_emplace(row);
  if (inserted) {
    it->second.key = key;
    it->second.text = text;
  }
  it->second.stamp = stamp;
  it->second.count = count;
  it->second.extras = std::move(extras);
}

void record_removal(Contribution& contribution, const RowKey& row, std::string_view key, std::string_view text,
                    const Stamp& stamp) {
  auto [it, inserted] = contribution.removals.try_emplace(row);
  if (inserted) {
    it->second.key = key;
    it->second.text = text;
  }
  it->second.stamp = stamp;
}

namespace {

// Walks the current rows and the base's rows (any source with done, key, row and advance, in
// ascending order) in step: they are sorted by the same identity order.
template <class BaseRows>
void record_row_changes(Contribution& own, const TableRows& current, BaseRows& old, std::uint64_t floor,
                        std::string_view device, ContributionRefs others) {
  std::vector<ContributionView> list;
  list.reserve(others.size() + 1);
  list.emplace_back(own);
  list.insert(list.end(), others.begin(), others.end());

  auto cur = current.begin();
  while (cur != current.end() || !old.done()) {
    // Both flags are set when the keys match, so the row is compared; otherwise the smaller key
    // goes alone, as an addition or a loss.
    const bool take_cur = old.done() || (cur != current.end() && cur->first <= old.key());
    const bool take_old = cur == current.end() || (!old.done() && old.key() <= cur->first);
    const RowKey& row = take_cur ? cur->first : old.key();
    // Most rows of a large table are as they were: their latest stamp is looked up only when used.
    auto latest = [&] { return latest_row_stamp(row, list); };
    if (take_cur && !take_old) {
      const TableRow& now = cur->second;
      record_upsert(own, row, now.key, now.text, latest(), now.count, now.extras);
    } else if (!take_cur && take_old) {
      // The stamp is taken before the upsert is erased, because that upsert's own stamp must still
      // count towards the latest.
      const Stamp fresh = fresh_stamp(latest(), floor, device);
      own.upserts.erase(row);
      record_removal(own, row, old.row().key, old.row().text, fresh);
    } else {
      const TableRow& now = cur->second;
      const TableRow& was = old.row();
      const bool lighter = row_weight(own.kind, now.extras) < row_weight(own.kind, was.extras);
      // A drop cannot be expressed as an increment. Going from 10 to 4 records a removal and an
      // upsert of the full 4 under one fresh stamp, so the removal cancels older counts but not
      // this one.
      if (lighter || now.count < was.count) {
        const Stamp fresh = fresh_stamp(latest(), floor, device);
        record_removal(own, row, now.key, now.text, fresh);
        record_upsert(own, row, now.key, now.text, fresh, now.count, now.extras);
      } else if (now.count != was.count || now.extras != was.extras) {
        // The count cannot be smaller here, so the unsigned subtraction does not wrap. Going from
        // 5 to 8 adds 3, and a held upsert of 2 becomes 5; a change in extras alone adds 0.
        const std::uint64_t added = now.count - was.count;
        if (auto held = own.upserts.find(row); held != own.upserts.end()) {
          held->second.count = saturating_add(held->second.count, added);
          merge_extras(own.kind, held->second.extras, now.extras);
        } else {
          record_upsert(own, row, now.key, now.text, latest(), added, now.extras);
        }
      }
    }
    // The row reference may point into the old cursor, so neither side moves until the row has
    // been recorded.
    if (take_cur) ++cur;
    if (take_old) old.advance();
  }
  drop_older_than_epoch(own);
}

}  // namespace

void record_table_changes(Contribution& own, const LearnTable& current, const LearnTable& base, std::uint64_t floor,
                          std::string_view device, ContributionRefs others) {
  // A table compared with itself holds no change: a large one is not walked row by row for none.
  if (&current == &base) {
    drop_older_than_epoch(own);
    return;
  }
  // One epoch stands in for a removal per row. Its generation must exceed every stamp in all
  // contributions, or some older upserts would outlive the wipe. Smaller wipes go through the walk
  // and get single removals.
  if (current.rows.empty() && base.rows.size() >= kWipeThreshold) {
    own.epoch = Stamp{std::max(floor, next_gen(largest_gen(own, others))), std::string(device)};
    own.upserts.clear();
    own.removals.clear();
    return;
  }
  RowMapCursor old(base.rows);
  record_row_changes(own, current.rows, old, floor, device, others);
}

void record_table_changes(Contribution& own, const LearnTable& current, TableRowCursor& base, std::uint64_t floor,
                          std::string_view device, ContributionRefs others) {
  record_row_changes(own, current.rows, base, floor, device, others);
}

// An emptied table gets a removal for each base row here, whatever its size, since no epoch is
// raised.
void record_row_differences(Contribution& own, const TableRows& current, const TableRows& base, std::uint64_t floor,
                            std::string_view device, ContributionRefs others) {
  RowMapCursor old(base);
  record_row_changes(own, current, old, floor, device, others);
}

// For a row in both, the delta's entry replaces the base's; counts are not summed.
Contribution combine_contributions(Contribution base, const Contribution& delta) {
  Contribution result = std::move(base);
  for (const auto& [row, upsert] : delta.upserts) result.upserts.insert_or_assign(row, upsert);
  for (const auto& [row, removal] : delta.removals) {
    // Runs after the delta's upserts are in, so those are tested too. An upsert recorded with its
    // removal under the same stamp stays.
    if (auto it = result.upserts.find(row); it != result.upserts.end() && it->second.stamp < removal.stamp) {
      result.upserts.erase(it);
    }
    result.removals.insert_or_assign(row, removal);
  }
  // The epoch must be raised first, so that the cleanup also drops base entries older than the
  // delta's epoch.
  result.epoch = std::max(result.epoch, delta.epoch);
  drop_older_than_epoch(result);
  return result;
}

std::uint64_t stamp_floor_from_seconds(std::uint64_t unix_seconds) {
  // Checking against the limit divided by 1000 avoids overflow in the product: 1700000000 gives
  // 1700000000000, and too large an input gives the maximum.
  return unix_seconds > kU64Max / 1000 ? kU64Max : unix_seconds * 1000;
}

}  // namespace drel::sync
