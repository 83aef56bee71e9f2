#pragma once
// What this device puts into its lane for one learning group: the base contribution and,
// between compactions, the delta of the contribution against that base.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "drel-sync/learn/contribution.h"
#include "drel-sync/learn/learn_state.h"
#include "drel-utils/bytes.h"

namespace drel::sync {

// Compaction thresholds: a delta text longer than this, a base older than this.
inline constexpr std::size_t kMaxDeltaBytes = 262144;
inline constexpr std::uint64_t kMaxBaseAgeSeconds = 604800;

struct GroupLaneFiles {
  std::map<std::string, utils::Bytes> files;  // "{group}.base", maybe "{group}.delta"
  std::optional<std::string> new_base;        // set when the group is rebased
};

// The entries of `contrib` that `base` does not hold identically, under contrib's epoch.
Contribution contribution_delta(const Contribution& contrib, const Contribution& base);

// What the lane files need of the last published base: the delta of the contribution against
// it, whether it still tells the truth about the contribution, its entry count and its epoch.
struct BaseComparison {
  Contribution delta;
  bool agrees = true;
  std::size_t entries = 0;
  Stamp epoch;
};
BaseComparison compare_with_base(const Contribution& contrib, const Contribution& base);
// The same from the base's text, walked entry by entry: a large base needs no map of its
// entries. None when its entries of a kind are not in ascending order (as written here);
// parse_contribution's error for a text that does not parse.
LearnResult<std::optional<BaseComparison>> compare_with_base_text(const Contribution& contrib,
                                                                  std::string_view base_text);

// "本机贡献损坏: {}" when a stored text does not parse. `switch_on`: the content switch of the kind.
std::expected<GroupLaneFiles, std::string> group_lane_files(const std::string& group, LearnKind kind,
                                                            const GroupState& state, bool switch_on, std::uint64_t now);
// The same from the texts alone, "contrib" walked beside "last_base": a large contribution needs no
// map of its entries. None when "contrib" is empty or either text does not parse or holds its
// entries out of order (the parsing forms above then serve).
std::optional<GroupLaneFiles> group_lane_files_walked(const std::string& group, LearnKind kind, const GroupState& state,
                                                      bool switch_on, std::uint64_t now);
// The same with `contrib` parsed from "contrib" already; "last_base" is walked from its text.
std::expected<GroupLaneFiles, std::string> group_lane_files(const std::string& group, const GroupState& state,
                                                            const Contribution& contrib, bool switch_on,
                                                            std::uint64_t now);
// The same from the parsed texts: `contrib` of "contrib", `base` of "last_base" (null when it is empty).
GroupLaneFiles group_lane_files(const std::string& group, const GroupState& state, const Contribution& contrib,
                                const Contribution* base, bool switch_on, std::uint64_t now);

}  // namespace drel::sync
