/*
 * Answers questions about a contribution's rows from whichever of two forms the view points at.
 * Each public method tests which pointer is set and hands the work to a matching overload of the
 * file-local helpers: the parsed form is searched and walked as maps, the packed form by index
 * within one side. Results go out through `out` or a sink, so both forms look the same to the
 * caller.
 */
#include "drel-sync/learn/contribution_view.h"

#include <algorithm>

namespace drel::sync {
namespace {

using Side = PackedContribution::Side;

template <class Map>
bool stamp_in(const Map& map, const RowKey& row, Stamp& out) {
  auto it = map.find(row);
  if (it == map.end()) return false;
  out = it->second.stamp;
  return true;
}

template <class Map>
void each_in(const Map& map, const ContributionView::EntrySink& take) {
  for (const auto& [row, entry] : map) take(row, entry.stamp);
}

void each_in(const PackedContribution& packed, Side side, const ContributionView::EntrySink& take) {
  // One row and one stamp are refilled for each entry, so a sink that wants to keep what it was
  // given must copy it.
  RowKey row;
  Stamp stamp;
  for (std::size_t at = 0; at < packed.size(side); ++at) {
    packed.row_key(side, at, row);
    packed.stamp(side, at, stamp);
    take(row, stamp);
  }
}

bool stamp_in(const PackedContribution& packed, Side side, const RowKey& row, Stamp& out) {
  const std::size_t at = packed.find(side, row);
  // An index equal to the side's size means the row was not found, and there is no stamp to read
  // there.
  if (at == packed.size(side)) return false;
  packed.stamp(side, at, out);
  return true;
}

}  // namespace

bool ContributionView::upsert_stamp(const RowKey& row, Stamp& out) const {
  return parsed_ ? stamp_in(parsed_->upserts, row, out) : stamp_in(*packed_, Side::Upserts, row, out);
}

bool ContributionView::removal_stamp(const RowKey& row, Stamp& out) const {
  return parsed_ ? stamp_in(parsed_->removals, row, out) : stamp_in(*packed_, Side::Removals, row, out);
}

void ContributionView::each_upsert(const EntrySink& take) const {
  parsed_ ? each_in(parsed_->upserts, take) : each_in(*packed_, Side::Upserts, take);
}

void ContributionView::each_removal(const EntrySink& take) const {
  parsed_ ? each_in(parsed_->removals, take) : each_in(*packed_, Side::Removals, take);
}

std::uint64_t ContributionView::largest_gen() const {
  if (packed_) return packed_->largest_gen();
  // Starting from the epoch gives an answer without entries too: epoch 5, an upsert at 7 and a
  // removal at 6 give 7.
  std::uint64_t largest = parsed_->epoch.gen;
  for (const auto& [row, upsert] : parsed_->upserts) largest = std::max(largest, upsert.stamp.gen);
  for (const auto& [row, removal] : parsed_->removals) largest = std::max(largest, removal.stamp.gen);
  return largest;
}

}  // namespace drel::sync
