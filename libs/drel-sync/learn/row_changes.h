#pragma once
// Row-level rules of the learning data: turning the core's edits of a table into entries of
// this device's contribution, the latest version of a row across contributions, which
// entries a newer version made stale, and rebuilding a device's contribution from its base
// and delta lane files. Nothing here fails; counts and generations saturate, never wrap.
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "drel-sync/learn/contribution.h"
#include "drel-sync/learn/learn_table.h"
#include "drel-sync/learn/row_walk.h"

namespace drel::sync {

// A table with fewer rows than this that becomes empty is recorded row by row as removals;
// from this many rows on it counts as wiped and only the epoch moves.
inline constexpr std::size_t kWipeThreshold = 20;

// The newest of every epoch and every stamp of the row's upserts and removals in `list`.
Stamp latest_row_stamp(const RowKey& row, ContributionRefs list);

// The rows of the contribution's upserts (in order) whose stamp is older than the row's latest
// stamp in `list`.
std::vector<RowKey> stale_row_keys(ContributionView contribution, ContributionRefs list);

// For temp: the "weight" extra read as an unsigned decimal (0 when unreadable); 0 otherwise.
std::uint64_t row_weight(LearnKind kind, std::span<const std::string> extras);

void record_upsert(Contribution& contribution, const RowKey& row, std::string_view key, std::string_view text,
                   const Stamp& stamp, std::uint64_t count, std::vector<std::string> extras);
void record_removal(Contribution& contribution, const RowKey& row, std::string_view key, std::string_view text,
                    const Stamp& stamp);

// Records what changed from `base` (the table as last materialised) to `current` into `own`.
// `floor` is the wall clock in milliseconds, the lowest generation of a fresh stamp.
void record_table_changes(Contribution& own, const LearnTable& current, const LearnTable& base, std::uint64_t floor,
                          std::string_view device, ContributionRefs others);

// The same with the base's rows read one at a time from its text, for a base too large to hold
// twice. The rows must come in strictly ascending order (no row twice), and `current` must hold
// rows: an emptied table is told from a wiped one by the base's row count.
void record_table_changes(Contribution& own, const LearnTable& current, TableRowCursor& base, std::uint64_t floor,
                          std::string_view device, ContributionRefs others);

// The same from the rows in which the table and its base differ alone: `current` and `base` hold
// just those rows of each (a row in one of them only was added or removed), every other row being
// the same in both. A table emptied is not told from these, so `current` must come from a table
// that holds rows.
void record_row_differences(Contribution& own, const TableRows& current, const TableRows& base, std::uint64_t floor,
                            std::string_view device, ContributionRefs others);

// A device's contribution from its base and delta lane files. A delta removal drops a base
// upsert only when the upsert is strictly older, so a replaced value (removal and upsert with
// one stamp) reads the same on every device as in the device's own contribution.
// `base` is taken by value: a caller done with it moves it in, and a large one is not copied.
Contribution combine_contributions(Contribution base, const Contribution& delta);

// Unix seconds as milliseconds, saturating.
std::uint64_t stamp_floor_from_seconds(std::uint64_t unix_seconds);

}  // namespace drel::sync
