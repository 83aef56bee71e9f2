#pragma once
// Merging the row versions of every device's contribution to one table into its rows. Apart
// from the written form of key and text, which the local table keeps, the result does not
// depend on the order of the contributions, so every device builds the same rows.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drel-sync/learn/contribution.h"
#include "drel-sync/learn/learn_table.h"
#include "drel-sync/learn/row_changes.h"

namespace drel::sync {

// A row is present when some upserts carry its latest stamp; their counts add up (capped at
// 4294967295) and each extra column takes the smallest ("created_at") or largest value.
TableRows merge_rows(LearnKind kind, ContributionRefs list, const TableRows& current);

// format_learn_table of `current` with the rows merge_rows gives, written as they are merged: a
// large table is not held a second time as rows.
std::string format_merged_table(LearnKind kind, ContributionRefs list, const LearnTable& current,
                                std::string_view group, std::optional<std::string_view> sync,
                                std::vector<std::string>* warnings = nullptr);

// Whether merge_rows would give exactly `current`. It builds no row map, so a rebuild that
// changes nothing holds no second copy of a large table.
bool merge_keeps_rows(LearnKind kind, ContributionRefs list, const TableRows& current);

// The same two with the table's rows walked from its text instead of held: a rebuild that
// keeps a large table's rows never holds them. None when the text does not parse or its rows
// are not in strictly ascending order, as a table written here holds them (moved by hand, or a
// row written twice): the caller then parses the table. `frame` is the table without its rows.
std::optional<bool> merge_keeps_rows(LearnKind kind, ContributionRefs list, std::string_view table_text);
std::optional<std::string> format_merged_table(LearnKind kind, ContributionRefs list, const LearnTable& frame,
                                               std::string_view table_text, std::string_view group,
                                               std::optional<std::string_view> sync,
                                               std::vector<std::string>* warnings = nullptr);

}  // namespace drel::sync
