#include "drel-sync/learn/row_walk.h"

namespace drel::sync {
namespace {

const Stamp kNullStamp{};

// A cursor steps forward a few entries before it searches: rows asked for one after another
// usually sit next to each other, while a small contribution beside a large one would otherwise
// be walked entry by entry past every row the large one holds.
constexpr int kStepsBeforeSearch = 8;

template <class Map>
void move_to(typename Map::const_iterator& it, const Map& map, const RowKey& row, bool past_row) {
  for (int step = 0; it != map.end(); ++step) {
    const bool before = past_row ? !(row < it->first) : it->first < row;
    if (!before) return;
    if (step == kStepsBeforeSearch) {
      it = past_row ? map.upper_bound(row) : map.lower_bound(row);
      return;
    }
    ++it;
  }
}

void take_newer(const Stamp*& latest, const Stamp& candidate) {
  if (*latest < candidate) latest = &candidate;
}

}  // namespace

RowWalk::RowWalk(std::span<const std::reference_wrapper<const Contribution>> list)
    : at_row_(list.size(), nullptr), latest_(&kNullStamp) {
  cursors_.reserve(list.size());
  for (const Contribution& contribution : list) {
    cursors_.push_back({&contribution, contribution.upserts.begin(), contribution.removals.begin()});
  }
}

void RowWalk::seek(const RowKey& row) {
  latest_ = &kNullStamp;
  for (std::size_t i = 0; i < cursors_.size(); ++i) {
    Cursor& cursor = cursors_[i];
    const Contribution& c = *cursor.contribution;
    take_newer(latest_, c.epoch);
    move_to(cursor.removal, c.removals, row, false);
    if (cursor.removal != c.removals.end() && cursor.removal->first == row)
      take_newer(latest_, cursor.removal->second.stamp);
    move_to(cursor.upsert, c.upserts, row, false);
    at_row_[i] = nullptr;
    if (cursor.upsert != c.upserts.end() && cursor.upsert->first == row) {
      at_row_[i] = &cursor.upsert->second;
      take_newer(latest_, cursor.upsert->second.stamp);
    }
  }
}

const RowKey* RowWalk::first_upsert_row() { return smallest_upsert_row(); }

const RowKey* RowWalk::upsert_row_after(const RowKey& row) {
  for (Cursor& cursor : cursors_) move_to(cursor.upsert, cursor.contribution->upserts, row, true);
  return smallest_upsert_row();
}

const RowKey* RowWalk::smallest_upsert_row() const {
  const RowKey* smallest = nullptr;
  for (const Cursor& cursor : cursors_) {
    if (cursor.upsert == cursor.contribution->upserts.end()) continue;
    if (smallest == nullptr || cursor.upsert->first < *smallest) smallest = &cursor.upsert->first;
  }
  return smallest;
}

}  // namespace drel::sync
