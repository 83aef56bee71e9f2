/*
 * Keeps the result of one pruning and vouches for it only while the wanted names, the root folder
 * and the sight of each listed folder still match.
 */
#include "drel-sync/learn/mirrors_pruned.h"

#include <algorithm>

namespace drel::sync {

bool MirrorsPruned::holds_only(const std::filesystem::path& peers,
                               const std::set<std::pair<std::string, std::string>>& kept, FolderLooks& looks) const {
  if (!pruned_ || pruned_->kept != kept || pruned_->folders.empty() || pruned_->folders.front().first != peers) {
    return false;
  }
  return std::ranges::all_of(pruned_->folders,
                             [&](const auto& folder) { return looks.unchanged(folder.second, folder.first); });
}

void MirrorsPruned::remember(std::set<std::pair<std::string, std::string>> kept,
                             std::vector<std::pair<std::filesystem::path, FileSight>> folders) {
  // One folder of unknown sight could not be compared later, so nothing is remembered, not even
  // the pruning before.
  for (const auto& [folder, sight] : folders) {
    if (!sight.known) {
      pruned_.reset();
      return;
    }
  }
  pruned_ = Pruned{std::move(kept), std::move(folders)};
}

}  // namespace drel::sync
