#pragma once
// Reading several contributions at rows taken in ascending order. Each contribution keeps a
// cursor into its upserts and one into its removals that only moves forward, so a pass over
// every row of a large group walks each map once instead of searching every map for every row.
#include <functional>
#include <map>
#include <span>
#include <vector>

#include "drel-sync/learn/contribution.h"

namespace drel::sync {

class RowWalk {
 public:
  explicit RowWalk(std::span<const std::reference_wrapper<const Contribution>> list);

  // Moves to `row`: never below the row moved to last.
  void seek(const RowKey& row);
  // At the row moved to: the newest of every epoch and of the row's upsert and removal stamps.
  const Stamp& latest() const { return *latest_; }
  // At the row moved to: each contribution's upsert of the row, in list order; null where none.
  std::span<const Upsert* const> upserts() const { return at_row_; }

  // The smallest row with an upsert in some contribution: from the start, or above `row` (which is
  // not below the row moved to last). Null when there is none.
  const RowKey* first_upsert_row();
  const RowKey* upsert_row_after(const RowKey& row);

 private:
  struct Cursor {
    const Contribution* contribution;
    std::map<RowKey, Upsert>::const_iterator upsert;
    std::map<RowKey, Removal>::const_iterator removal;
  };
  const RowKey* smallest_upsert_row() const;

  std::vector<Cursor> cursors_;
  std::vector<const Upsert*> at_row_;
  const Stamp* latest_;
};

}  // namespace drel::sync
