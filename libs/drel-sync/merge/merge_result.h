#pragma once
// What a three-way merge gives back: the merged text and the items it could not reconcile.
// The merged text always holds this device's ("ours") version of such an item.
#include <cstddef>
#include <string>
#include <vector>

namespace drel::sync {

struct MergeConflict {
  std::string item;  // "(词库头部)" for a dictionary head, a dotted key path for TOML
  std::string ours;
  std::string theirs;
  bool operator==(const MergeConflict&) const = default;
};

// How a dictionary row both sides changed is settled (a TOML key both changed always keeps
// ours): by the higher weight, the entry typed more often, or as ours when ours is known to
// be no older than theirs.
enum class BothChanged { HigherWeight, Ours };

struct MergeResult {
  std::string text;
  std::vector<MergeConflict> conflicts;
  // Items both sides changed from the base that nothing told apart as older and newer
  // (settled by weight, or as ours; or a change kept against the other side's removal): a
  // caller that knows more versions may merge again.
  std::size_t both_changed = 0;
  bool operator==(const MergeResult&) const = default;
};

}  // namespace drel::sync
