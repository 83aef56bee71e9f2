/*
 * Exercises the watcher against real folders in temporary directories. Each test that expects
 * reports hands them to a Collector, filled on the watcher's thread and queried under a lock from
 * the test's. As delivery is asynchronous, the tests wait for named paths instead of sleeping, and
 * show that something was not reported by first waiting for a later marker file.
 */
#include "drel-platform/watcher.h"

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "drel-utils/testing/temp_folder.h"

namespace drel::platform {
namespace {

namespace fs = std::filesystem;

// Collects reported paths; waits (bounded) until expected ones arrived.
class Collector {
 public:
  // Runs on the watcher's thread. Paths are only ever added, so a wait started after the report
  // still succeeds.
  void operator()(const WatchEvent& event) {
    std::lock_guard lock(mutex_);
    for (const auto& path : event.paths) seen_.insert(path);
    changed_.notify_all();
  }
  // The condition is tested before sleeping and again after each report; false means that some
  // path was still missing after five seconds.
  bool wait_for(const std::set<fs::path>& wanted) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] {
      for (const auto& path : wanted) {
        if (!seen_.contains(path)) return false;
      }
      return true;
    });
  }
  // Gives a copy, so the test can walk it while the watcher's thread goes on inserting.
  std::set<fs::path> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<fs::path> seen_;
};

// The temporary stream closes at the end of the statement, so the close event the watcher asks for
// is raised before this returns.
void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

TEST(DirectoryWatcher, ReportsChangesAtEveryDepthAndInNewFolders) {
  utils::testing::TempFolder dir;
  fs::create_directories(dir.path() / "a/b");
  // Declared before the watcher, so it is destroyed after it: the watcher's destructor joins the
  // thread that calls into the collector.
  Collector collector;
  auto watcher = DirectoryWatcher::create([&](const WatchEvent& e) { collector(e); });
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch_recursive(dir.path()));

  write(dir.path() / "top.txt", "1");
  write(dir.path() / "a/b/deep.txt", "2");
  // A folder made with content at once: its entries are reported even if they beat the watch.
  fs::create_directories(dir.path() / "new/inner");
  write(dir.path() / "new/inner/file.txt", "3");
  EXPECT_TRUE(
      collector.wait_for({dir.path() / "top.txt", dir.path() / "a/b/deep.txt", dir.path() / "new/inner/file.txt"}));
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
  // Written after x.txt, so had the link been followed, x.txt would be in the collector by the
  // time the marker is.
  write(dir.path() / "marker.txt", "m");
  ASSERT_TRUE(collector.wait_for({dir.path() / "marker.txt"}));
  for (const auto& path : collector.seen())
    EXPECT_EQ(path.filename().string().find("x.txt"), std::string::npos) << path;
}

TEST(DirectoryWatcher, FoldersMadeWhileEventsWereLostAreWatchedAfterwards) {
  utils::testing::TempFolder dir;
  Collector collector;
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false, released = false;
  int rescans = 0;
  // The first report holds the watcher's thread until the test lets it go, so the kernel's
  // queue fills up behind it.
  auto watcher = DirectoryWatcher::create([&](const WatchEvent& e) {
    {
      std::unique_lock lock(mutex);
      if (e.kind == WatchEvent::Kind::Rescan) ++rescans;
      // Only the first report blocks here. The wait gives up the mutex, so the test can see `held`
      // and later set `released`.
      if (!held) {
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
      }
      changed.notify_all();
    }
    collector(e);
  });
  ASSERT_TRUE(watcher);
  ASSERT_TRUE((*watcher)->watch_recursive(dir.path()));
  write(dir.path() / "first.txt", "1");
  {
    std::unique_lock lock(mutex);
    // From here on the watcher's thread sits in the handler and reads nothing from the queue.
    changed.wait(lock, [&] { return held; });
  }
  // Kept if the limit cannot be opened. With 16384, the loop below writes 8256 files, or 16512
  // events.
  int queue_limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_limit;
  // Each new file is two events (created, closed after writing): more than the queue holds.
  for (int i = 0; i < queue_limit / 2 + 64; ++i) write(dir.path() / ("flood-" + std::to_string(i)), "");
  // Made once the queue is full, so their creation events are lost and only the walk after the
  // overflow can find them.
  constexpr int kFolders = 20;
  for (int i = 0; i < kFolders; ++i) fs::create_directory(dir.path() / ("new-" + std::to_string(i)));
  {
    std::unique_lock lock(mutex);
    released = true;
    changed.notify_all();
    // The rescan is reported after the folders have been watched again, so the writes below cannot
    // come too early.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return rescans > 0; }));
  }

  for (int i = 0; i < kFolders; ++i) write(dir.path() / ("new-" + std::to_string(i)) / "later.txt", "2");
  // Events arrive in order: once this one is seen, every earlier one has been.
  write(dir.path() / "last.txt", "3");
  ASSERT_TRUE(collector.wait_for({dir.path() / "last.txt"}));
  std::set<fs::path> seen = collector.seen();
  for (int i = 0; i < kFolders; ++i) {
    fs::path later = dir.path() / ("new-" + std::to_string(i)) / "later.txt";
    EXPECT_TRUE(seen.contains(later)) << later;
  }
}

// Creating the watcher touches no path, so the failure comes from watch_recursive. No thread has
// started, and the destructor must cope with that too.
TEST(DirectoryWatcher, MissingRootIsAnError) {
  auto watcher = DirectoryWatcher::create([](const WatchEvent&) {});
  ASSERT_TRUE(watcher);
  EXPECT_FALSE((*watcher)->watch_recursive("/nonexistent/watch/root"));
}

}  // namespace
}  // namespace drel::platform
