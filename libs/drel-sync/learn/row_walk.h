#pragma once
// Reading several contributions at rows taken in ascending order. Each contribution keeps a
// cursor into its upserts and one into its removals that only moves forward, so a pass over
// every row of a large group walks each contribution once instead of searching it for every row.
#include <cstddef>
#include <map>
#include <vector>

#include "drel-sync/learn/contribution_view.h"

namespace drel::sync {

class RowWalk {
 public:
  explicit RowWalk(ContributionRefs list);
  // Cursors point into themselves: a walk stays where it was made.
  RowWalk(const RowWalk&) = delete;
  RowWalk& operator=(const RowWalk&) = delete;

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
  // A parsed contribution is walked by its maps' iterators, a packed one by entry numbers; the
  // packed one's entry at the cursor is read out into the cursor.
  struct Cursor {
    ContributionView contribution;
    std::map<RowKey, Upsert>::const_iterator upsert;
    std::map<RowKey, Removal>::const_iterator removal;
    std::size_t upsert_at = 0;
    std::size_t removal_at = 0;
    RowKey upsert_row;  // packed: the row at the upsert cursor
    Upsert upsert_read;
    Stamp removal_stamp;

    bool upsert_done() const;
    const RowKey& upsert_key() const;
    void move_upsert(const RowKey& row, bool past_row);
    void move_removal(const RowKey& row);
  };
  const RowKey* smallest_upsert_row() const;

  std::vector<Cursor> cursors_;
  std::vector<const Upsert*> at_row_;
  const Stamp* latest_;
  RowKey passed_;
};

}  // namespace drel::sync
