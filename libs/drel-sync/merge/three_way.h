#pragma once
// The merge the round asks for when a file changed on this device and on another one.
// Dictionaries (".dict.yaml") merge by row, TOML files (".toml") by key; anything else, a
// side that is not valid UTF-8 or one that does not read, merges only when one side is still
// the base (the other side is the result) and otherwise gives none, so the round keeps a
// conflict copy instead.
#include <optional>
#include <string_view>

#include "drel-sync/merge/merge_result.h"
#include "drel-utils/bytes.h"

namespace drel::sync {

bool is_mergeable_path(std::string_view path);

std::optional<MergeResult> merge_three_way(std::string_view path, std::optional<utils::ByteView> base,
                                           utils::ByteView ours, utils::ByteView theirs,
                                           BothChanged both = BothChanged::HigherWeight,
                                           std::optional<utils::ByteView> older = std::nullopt);

}  // namespace drel::sync
