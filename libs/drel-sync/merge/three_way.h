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

// True when a merge of the file at `path` reads `content` item by item: a dictionary that is
// text, a TOML file that parses. Files of other kinds merge whole: always true.
bool merge_reads(std::string_view path, utils::ByteView content);

std::optional<MergeResult> merge_three_way(std::string_view path, std::optional<utils::ByteView> base,
                                           utils::ByteView ours, utils::ByteView theirs,
                                           BothChanged both = BothChanged::HigherWeight,
                                           std::optional<utils::ByteView> older = std::nullopt);

// What a deletion made from `base` leaves of `live`, a version made from `base` that the
// deletion never saw: the rows or keys `live` changed or added since `base` (a change outlives
// a deletion it did not know), without those it still holds as `base` did (the deletion saw
// them and retired them). A dictionary keeps `live`'s head.
struct LeftByDeletion {
  enum class Kind {
    Unmergeable,  // not a dictionary or TOML file, or a side that does not read
    Nothing,      // nothing of `live`'s own is left: the deletion stands
    Left,         // some of `live`'s own rows or keys are left
  };
  Kind kind = Kind::Unmergeable;
  std::string text;  // what is left (a dictionary's head alone, or nothing, when Nothing)
};
LeftByDeletion merge_over_deletion(std::string_view path, utils::ByteView base, utils::ByteView live);

}  // namespace drel::sync
