#pragma once
// Three-way merge of TOML settings files, key by key through nested tables. A value that
// both sides changed differently keeps this device's value and is reported as a conflict.
// Texts that are too large or too deeply nested for the TOML reader (see toml_precheck.h)
// are not merged, and neither are files whose conflict report would outgrow them: the
// caller then keeps a conflict copy, as for any file it cannot merge.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "drel-sync/merge/merge_result.h"

namespace drel::sync {

// The text a value would have on the right of "=" (tables as inline tables).
std::string toml_value_text(const toml::node& value);

// The reader and writer the merge uses: the pre-check first, none on any failure.
std::optional<toml::table> read_toml_table(std::string_view text);
std::optional<std::string> write_toml_table(const toml::table& table);

// At most this many bytes of dotted key paths in one merge's conflict report.
inline constexpr std::size_t kTomlMaxConflictPathBytes = 1024 * 1024;

// None when any input is refused by the pre-check or is not valid TOML, when the conflict
// report would pass the limit above, or when the merged tree cannot be written. `older` (see
// `base_from_known_versions`) holds, for values both sides changed, the one known to be the
// older: the other side's value (or removal) then stands, with nothing to report. An `older` text that
// can't be read tells nothing.
std::optional<MergeResult> merge_toml_files(std::optional<std::string_view> base, std::string_view ours,
                                            std::string_view theirs,
                                            std::optional<std::string_view> older = std::nullopt);

}  // namespace drel::sync
