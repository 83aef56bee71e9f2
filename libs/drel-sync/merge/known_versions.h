#pragma once
// A stand-in base for two versions of a settings file whose newest common version is not
// known, made from versions one side is known to descend from.
//
// Without a base, every row and key of both sides is kept and an item both hold differently
// is a conflict. Yet a side may hold, for some item, exactly what a version the other side
// descends from held there: the other side then changed or removed that value knowingly, and
// its change is the newer one. The stand-in base holds such items with the older side's
// value, so a three-way merge lets the newer change win; every other item is left out of it
// and merges as without a base. A missing item is never taken as proof: a side may lack a
// row or key because it never had it.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace drel::sync {

struct KnownVersion {
  std::string_view text;
  bool before_ours = false;    // "ours" is known to descend from it
  bool before_theirs = false;  // "theirs" is known to descend from it
};

// None when the path's files don't merge or a text can't be read (the merge then goes
// without a base).
std::optional<std::string> base_from_known_versions(std::string_view path, std::string_view ours,
                                                    std::string_view theirs, std::span<const KnownVersion> known);

}  // namespace drel::sync
