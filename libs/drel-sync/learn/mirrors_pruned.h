#pragma once
// The last pruning of the peers' mirrors folder: what it kept and the folders it listed, so that
// a round finding them all as they were skips listing them again.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "drel-sync/learn/file_sight.h"
#include "drel-sync/learn/folder_looks.h"

namespace drel::sync {

// Remembers which mirrors the last pruning kept and tells whether the folder still holds only those.
class MirrorsPruned {
 public:
  // Whether the mirrors folder `peers` holds only the mirrors `kept` names (peer, generation): the
  // last listing of it found nothing else, with the same names, and no folder it listed has
  // changed since.
  bool holds_only(const std::filesystem::path& peers, const std::set<std::pair<std::string, std::string>>& kept,
                  FolderLooks& looks) const;
  // `folders`: the mirrors folder first.
  void remember(std::set<std::pair<std::string, std::string>> kept,
                std::vector<std::pair<std::filesystem::path, FileSight>> folders);
  // The folders the last pruning listed; null when none is remembered.
  const std::vector<std::pair<std::filesystem::path, FileSight>>* folders() const {
    return pruned_ ? &pruned_->folders : nullptr;
  }
  void forget() { pruned_.reset(); }

 private:
  struct Pruned {
    std::set<std::pair<std::string, std::string>> kept;
    std::vector<std::pair<std::filesystem::path, FileSight>> folders;
  };
  std::optional<Pruned> pruned_;
};

}  // namespace drel::sync
