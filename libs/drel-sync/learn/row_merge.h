#pragma once
// Merging the row versions of every device's contribution to one table into its rows. Apart
// from the written form of key and text, which the local table keeps, the result does not
// depend on the order of the contributions, so every device builds the same rows.
#include "drel-sync/learn/contribution.h"
#include "drel-sync/learn/learn_table.h"
#include "drel-sync/learn/row_changes.h"

namespace drel::sync {

// A row is present when some upserts carry its latest stamp; their counts add up (capped at
// 4294967295) and each extra column takes the smallest ("created_at") or largest value.
TableRows merge_rows(LearnKind kind, ContributionRefs list, const TableRows& current);

// Whether merge_rows would give exactly `current`. It builds no row map, so a rebuild that
// changes nothing holds no second copy of a large table.
bool merge_keeps_rows(LearnKind kind, ContributionRefs list, const TableRows& current);

}  // namespace drel::sync
