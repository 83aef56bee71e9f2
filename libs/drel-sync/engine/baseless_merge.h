#pragma once
// Two versions of a settings file merged without a version both are known to come from:
// every row and key of either side is kept, and an item both hold with different values
// keeps the value of `kept` (the caller picks the side whose values the result must hold).
#include <optional>
#include <string>
#include <string_view>

#include "drel-sync/merge/three_way.h"
#include "drel-utils/bytes.h"

namespace drel::sync::detail {

// `adds` tells whether `other` brought anything `kept` lacks, `sets_aside` whether some value
// of `other` is not in the result (a key both hold differently, or a dictionary row the merge
// decided for the other line): the caller then keeps `other` beside.
struct BaselessMerge {
  MergeResult result;
  bool adds = false;
  bool sets_aside = false;
};

// `stand_in` (see `base_from_known_versions`) holds the items where one side's value is
// known to be the older: the newer one is taken, and the older one is not set aside. None
// when the texts can't be merged.
std::optional<BaselessMerge> merge_without_base(std::string_view path, const utils::Bytes& kept,
                                                const utils::Bytes& other,
                                                const std::optional<std::string>& stand_in = std::nullopt);

}  // namespace drel::sync::detail
