#include "drel-platform/watcher.h"

#include <gtest/gtest.h>

#include "drel-utils/testing/temp_folder.h"
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

namespace drel::platform {
namespace {

namespace fs = std::filesystem;

// Collects reported paths; waits (bounded) until expected ones arrived.
class Collector {
 public:
  void operator()(const WatchEvent& event) {
    std::lock_guard lock(mutex_);
    for (const auto& path : event.paths) seen_.insert(path);
    changed_.notify_all();
  }
  bool wait_for(const std::set<fs::path>& wanted) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] {
      for (const auto& path : wanted) {
        if (!seen_.contains(path)) return false;
      }
      return true;
    });
  }
  std::set<fs::path> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<fs::path> seen_;
};

void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

TEST(DirectoryWatcher, ReportsChangesAtEveryDepthAndInNewFolders) {
  utils::testing::TempFolder dir;
  fs::create_directories(dir.path() / "a/b");
  Collector collector;
  auto watcher = DirectoryWatcher::create([&](const WatchEvent& e) { collector(e); });
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch_recursive(dir.path()));

  write(dir.path() / "top.txt", "1");
  write(dir.path() / "a/b/deep.txt", "2");
  // A folder made with content at once: its entries are reported even if they beat the watch.
  fs::create_directories(dir.path() / "new/inner");
  write(dir.path() / "new/inner/file.txt", "3");
  EXPECT_TRUE(collector.wait_for({dir.path() / "top.txt", dir.path() / "a/b/deep.txt", dir.path() / "new/inner/file.txt"}));
  fs::remove(dir.path() / "top.txt");
  fs::rename(dir.path() / "a/b/deep.txt", dir.path() / "a/moved.txt");
  EXPECT_TRUE(collector.wait_for({dir.path() / "a/moved.txt", dir.path() / "a/b/deep.txt"}));
}

TEST(DirectoryWatcher, LinkedFoldersAreNotEntered) {
  utils::testing::TempFolder outside;
  utils::testing::TempFolder dir;
  fs::create_directory_symlink(outside.path(), dir.path() / "link");
  Collector collector;
  auto watcher = DirectoryWatcher::create([&](const WatchEvent& e) { collector(e); });
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch_recursive(dir.path()));
  write(outside.path() / "x.txt", "outside");
  write(dir.path() / "marker.txt", "m");
  ASSERT_TRUE(collector.wait_for({dir.path() / "marker.txt"}));
  for (const auto& path : collector.seen()) EXPECT_EQ(path.filename().string().find("x.txt"), std::string::npos) << path;
}

TEST(DirectoryWatcher, MissingRootIsAnError) {
  auto watcher = DirectoryWatcher::create([](const WatchEvent&) {});
  ASSERT_TRUE(watcher);
  EXPECT_FALSE((*watcher)->watch_recursive("/nonexistent/watch/root"));
}

}  // namespace
}  // namespace drel::platform
