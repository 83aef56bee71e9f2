/*
 * Merges several contributions row by row, giving for one row the newest stamp and each
 * contribution's upsert. A caller alternates between asking for the next row, which moves the
 * upsert cursors past the last one, and seek, which brings both cursors of each contribution to
 * that row. Two forms of move_to hide whether a contribution is parsed into maps or packed, and
 * both only go forward, so rows must come in ascending order. Results are handed out as pointers
 * into the contributions and the cursors, and the next seek may overwrite what they point to.
 */
#include "drel-sync/learn/row_walk.h"

namespace drel::sync {
namespace {

using Side = PackedContribution::Side;

const Stamp kNullStamp{};

// A cursor steps forward a few entries before it searches: rows asked for one after another
// usually sit next to each other, while a small contribution beside a large one would otherwise
// be walked entry by entry past every row the large one holds.
constexpr int kStepsBeforeSearch = 8;

// Stops at the first entry not below `row` or, with `past_row`, at the first one above it. Up to
// eight single steps are taken; if the ninth entry looked at still lies before the target, the map
// is searched instead.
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

void move_to(std::size_t& at, const PackedContribution& packed, Side side, const RowKey& row, bool past_row) {
  const RowKeyView wanted{row.first, row.second};
  for (int step = 0; at < packed.size(side); ++step) {
    const RowKeyView here = packed.row(side, at);
    const bool before = past_row ? !(wanted < here) : here < wanted;
    if (!before) return;
    if (step == kStepsBeforeSearch) {
      // The search is given `at` because the entries before it are already known to lie before the
      // target.
      at = past_row ? packed.upper_bound(side, row, at) : packed.lower_bound(side, row, at);
      return;
    }
    ++at;
  }
}

// A tie keeps the pointer already held, so a default stamp does not displace kNullStamp.
void take_newer(const Stamp*& latest, const Stamp& candidate) {
  if (*latest < candidate) latest = &candidate;
}

}  // namespace

bool RowWalk::Cursor::upsert_done() const {
  if (const Contribution* parsed = contribution.parsed()) return upsert == parsed->upserts.end();
  return upsert_at == contribution.packed()->size(Side::Upserts);
}

const RowKey& RowWalk::Cursor::upsert_key() const { return contribution.parsed() ? upsert->first : upsert_row; }

void RowWalk::Cursor::move_upsert(const RowKey& row, bool past_row) {
  if (const Contribution* parsed = contribution.parsed()) return move_to(upsert, parsed->upserts, row, past_row);
  const PackedContribution& packed = *contribution.packed();
  const std::size_t was = upsert_at;
  move_to(upsert_at, packed, Side::Upserts, row, past_row);
  // The key needs reading out only after a real move. This also leaves upsert_row untouched when
  // `row` refers to it, as when seek is given the row that upsert_row_after returned.
  if (upsert_at != was && !upsert_done()) packed.row_key(Side::Upserts, upsert_at, upsert_row);
}

void RowWalk::Cursor::move_removal(const RowKey& row) {
  if (const Contribution* parsed = contribution.parsed()) return move_to(removal, parsed->removals, row, false);
  move_to(removal_at, *contribution.packed(), Side::Removals, row, false);
}

RowWalk::RowWalk(ContributionRefs list) : at_row_(list.size(), nullptr), latest_(&kNullStamp) {
  cursors_.reserve(list.size());
  for (const ContributionView& contribution : list) {
    Cursor& cursor = cursors_.emplace_back(Cursor{contribution, {}, {}});
    if (const Contribution* parsed = contribution.parsed()) {
      cursor.upsert = parsed->upserts.begin();
      cursor.removal = parsed->removals.begin();
    } else if (!cursor.upsert_done()) {
      contribution.packed()->row_key(Side::Upserts, 0, cursor.upsert_row);
    }
  }
}

void RowWalk::seek(const RowKey& row) {
  latest_ = &kNullStamp;
  for (std::size_t i = 0; i < cursors_.size(); ++i) {
    Cursor& cursor = cursors_[i];
    const ContributionView& c = cursor.contribution;
    take_newer(latest_, c.epoch());
    cursor.move_removal(row);
    if (const Contribution* parsed = c.parsed()) {
      if (cursor.removal != parsed->removals.end() && cursor.removal->first == row)
        take_newer(latest_, cursor.removal->second.stamp);
    } else {
      const PackedContribution& packed = *c.packed();
      if (cursor.removal_at < packed.size(Side::Removals) &&
          packed.row(Side::Removals, cursor.removal_at) == RowKeyView{row.first, row.second}) {
        packed.stamp(Side::Removals, cursor.removal_at, cursor.removal_stamp);
        take_newer(latest_, cursor.removal_stamp);
      }
    }
    cursor.move_upsert(row, false);
    // Cleared first, or the last row's pointer would remain when this contribution has no upsert
    // here.
    at_row_[i] = nullptr;
    if (cursor.upsert_done() || cursor.upsert_key() != row) continue;
    if (c.parsed()) {
      at_row_[i] = &cursor.upsert->second;
    } else {
      c.packed()->upsert(cursor.upsert_at, cursor.upsert_read);
      at_row_[i] = &cursor.upsert_read;
    }
    take_newer(latest_, at_row_[i]->stamp);
  }
}

const RowKey* RowWalk::first_upsert_row() { return smallest_upsert_row(); }

const RowKey* RowWalk::upsert_row_after(const RowKey& row) {
  // The row is most often a packed cursor's own, which moving that cursor overwrites.
  passed_ = row;
  for (Cursor& cursor : cursors_) cursor.move_upsert(passed_, true);
  return smallest_upsert_row();
}

const RowKey* RowWalk::smallest_upsert_row() const {
  const RowKey* smallest = nullptr;
  for (const Cursor& cursor : cursors_) {
    if (cursor.upsert_done()) continue;
    // Strictly smaller, so among equal rows the key of the earliest contribution in the list is
    // returned.
    if (smallest == nullptr || cursor.upsert_key() < *smallest) smallest = &cursor.upsert_key();
  }
  return smallest;
}

}  // namespace drel::sync
