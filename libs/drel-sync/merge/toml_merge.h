#pragma once
// Three-way merge of TOML settings files, key by key through nested tables. A value that
// both sides changed differently keeps this device's value and is reported as a conflict.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "drel-sync/merge/merge_result.h"

namespace drel::sync {

toml::table merge_toml_tables(const toml::table& base, const toml::table& ours, const toml::table& theirs,
                              const std::string& parent_path, std::vector<MergeConflict>& conflicts);

// The text a value would have on the right of "=" (tables as inline tables).
std::string toml_value_text(const toml::node& value);

// None when any input is not valid TOML or the merged tree cannot be written.
std::optional<MergeResult> merge_toml_files(std::optional<std::string_view> base, std::string_view ours,
                                            std::string_view theirs);

}  // namespace drel::sync
