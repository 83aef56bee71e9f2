#pragma once
// The stats the learning memo takes, each folder at most once a step: a step asks about the same
// few folders for every group, and a stat of each would cost more than the step's own work.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "drel-platform/clock.h"
#include "drel-platform/file_system.h"
#include "drel-sync/learn/file_sight.h"

namespace drel::sync {

// Takes FileSights through the given clock and files, and keeps a folder's for the rest of a step.
class FolderLooks {
 public:
  FolderLooks(platform::Clock& clock, platform::FileSystem& fs) : clock_(&clock), fs_(&fs) {}

  // A new step looks at every folder anew.
  void new_step() { folders_this_step_.clear(); }

  // The file now, as the memo's records expect it: taken before the file is read.
  FileSight look(const std::filesystem::path& path) { return look_text(path.native()); }
  FileSight look_text(const std::string& path);
  // The same folder's sight for the rest of the step.
  FileSight look_folder_once(const std::filesystem::path& path) { return look_folder_text(path.native()); }
  FileSight look_folder_text(std::string_view path);
  // Whether the file still is what `before` saw.
  bool unchanged(const FileSight& before, const std::filesystem::path& path) { return same_file(before, look(path)); }

  std::int64_t wall_now_ns() const { return platform::nanoseconds_since_epoch(clock_->now_wall()); }
  platform::FileSystem& files() const { return *fs_; }

 private:
  platform::Clock* clock_;
  platform::FileSystem* fs_;
  // By the path's text: comparing paths part by part costs more than the round's other work, and
  // a folder named two ways is only looked at twice. Found by a view of the text too.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, FileSight, TextHash, std::equal_to<>> folders_this_step_;
};

}  // namespace drel::sync
