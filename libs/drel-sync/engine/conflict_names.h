#pragma once
// Names of conflict copies: the other version of a file that could not be merged is kept
// beside it as "{stem}.conflict-{device}-{date}{extension}" ("-2", "-3", ... after the date
// for further copies of the same day). The ".conflict-" piece keeps copies out of the sync.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drel::sync {

inline constexpr std::string_view kConflictMarker = ".conflict-";

// "YYYY-MM-DD" of a Unix time (UTC, proleptic Gregorian).
std::string utc_date_text(std::uint64_t unix_seconds);

// The candidate copy path of attempt `attempt` (1 for the first) in the folder of `path`.
std::string conflict_candidate_path(std::string_view path, std::string_view device, std::string_view date,
                                    std::uint64_t attempt);

// The path of the file a copy was made from, or none when the name is not a copy's.
// Numbered copies ("-2" after the date) map back as well, so they can be resolved too.
std::optional<std::string> conflict_original_name(std::string_view copy_path);

}  // namespace drel::sync
