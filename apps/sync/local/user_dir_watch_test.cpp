/*
 * Runs the handler on made-up events and the real watcher on temporary folders. A recorder serves
 * as the sink and collects what gets through, under a mutex, so a test can wait for calls made on
 * another thread. The tests with a real folder start the watcher first and write files afterwards,
 * then wait for a path to arrive.
 */
#include "sync/local/user_dir_watch.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "drel-utils/testing/temp_folder.h"
#include "sync/local/local_only_dirs.h"

namespace drel::sync_service {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

struct Recorder {
  std::mutex mutex;
  std::condition_variable arrived;
  Strings changed;
  int rescans = 0;

  // The callbacks keep a pointer to this recorder, so it must outlive the handler or watcher that
  // holds them; the tests declare it first, so it is destroyed last.
  UserDirSink sink() {
    return {[this](std::string path) {
              std::lock_guard lock(mutex);
              changed.push_back(std::move(path));
              arrived.notify_all();
              return true;
            },
            [this] {
              std::lock_guard lock(mutex);
              ++rescans;
              arrived.notify_all();
              return true;
            }};
  }
  // The condition is checked before the first wait, so a path that arrived earlier is not missed.
  // After five seconds without it the result is false.
  bool wait_for(const std::string& path) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, std::chrono::seconds(5),
                            [&] { return std::find(changed.begin(), changed.end(), path) != changed.end(); });
  }
};

TEST(UserDirEventHandler, FiltersPathsLikeTheRunnerNeedsThem) {
  Recorder recorder;
  UserDirEventHandler handler("/u/root", {"state", "logs/mine"}, recorder.sink());
  // Three of the nine paths survive. The excluded "state" drops state/x.json but not
  // states/x.yaml, so a shared beginning of a name is not enough to match.
  handler({platform::WatchEvent::Kind::Changed,
           {"/u/root/a.yaml", "/u/root", "/u/other/x", "/u/root/.git/config", "/u/root/state/x.json",
            "/u/root/states/x.yaml", "/u/root/foo.tmp", "/u/root/a:b.yaml", "/u/root/themes/t/x.yaml"}});
  // No lock is needed here: the handler was called directly on this thread.
  EXPECT_EQ(recorder.changed, (Strings{"a.yaml", "states/x.yaml", "themes/t/x.yaml"}));
  handler({platform::WatchEvent::Kind::Rescan, {}});
  EXPECT_EQ(recorder.rescans, 1);
}

TEST(UserDirWatcher, DeliversRelativePathsFromTheRealFolder) {
  utils::testing::TempFolder user;
  fs::create_directories(user / "data");
  Recorder recorder;
  // The root is resolved first, so the events still match when the temporary folder is reached
  // through a link.
  auto watcher = start_user_dir_watcher(watch_root_of(user.path()), {}, recorder.sink());
  ASSERT_TRUE(watcher) << watcher.error();
  user.put("data/new.dict.yaml", "x");
  EXPECT_TRUE(recorder.wait_for("data/new.dict.yaml"));
}

// A user folder that is also the state folder: the service's own writes there are never taken
// for the user's. The user's file comes last, so every event before it has been handled.
TEST(UserDirWatcher, TheServiceOwnFilesInAUserFolderThatIsTheStateFolderGiveNoEvent) {
  utils::testing::TempFolder user;
  Recorder recorder;
  auto watcher = start_user_dir_watcher(
      watch_root_of(user.path()), find_local_only_dirs(user.path(), user.path(), std::nullopt).all, recorder.sink());
  ASSERT_TRUE(watcher) << watcher.error();
  for (const char* own : {"hashes.bin", "secrets.bin.bad", "secrets.bin.bad.3", "state.json", "learn/l-1/state.json",
                          "merge-bases/index", "collection-record"}) {
    user.put(own, "x");
  }
  user.put("notes.txt", "x");
  ASSERT_TRUE(recorder.wait_for("notes.txt"));
  // The watcher is still running, so the list is read under the lock. Repeated entries for
  // notes.txt are fine, since one write can give several events.
  std::lock_guard lock(recorder.mutex);
  for (const std::string& path : recorder.changed) EXPECT_EQ(path, "notes.txt");
}

TEST(UserDirWatcher, MissingFolderGivesTheWatchError) {
  Recorder recorder;
  auto watcher = start_user_dir_watcher("/nonexistent/user", {}, recorder.sink());
  ASSERT_FALSE(watcher);
  EXPECT_EQ(watcher.error(), "监听 /nonexistent/user 失败: No such file or directory");
}

}  // namespace
}  // namespace drel::sync_service
