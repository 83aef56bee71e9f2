// A batch apply killed (SIGKILL) at every step that changes the disk must leave each file with
// either its old or its new content, its set-aside copies must come back at the next batch,
// and no temporary may ever be listed as user data.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>

#include <gtest/gtest.h>

#include "drel-utils/testing/temp_folder.h"
#include "sync/local/batch_apply.h"
#include "sync/local/testing/fake_core_link.h"
#include "sync/local/user_folder_store.h"

namespace drel::sync_service {
namespace {

namespace fs = std::filesystem;
using utils::testing::TempFolder;

// Kills its own process right before the k-th call that changes the disk. The batch writes
// temporaries ahead on threads of its own, so the count is shared between them.
class KillAtStep : public platform::FileSystem {
 public:
  explicit KillAtStep(int step) : kill_at_(step) {}
  platform::SysResult<platform::UniqueFd> open_at(int dir, const std::string& name, int flags, unsigned mode) override {
    if (flags & O_CREAT) step();
    return FileSystem::open_at(dir, name, flags, mode);
  }
  platform::SysResult<std::size_t> write_some(int fd, utils::ByteView bytes) override {
    step();
    return FileSystem::write_some(fd, bytes);
  }
  platform::SysResult<std::size_t> write_some_at(int fd, utils::ByteView bytes, std::uint64_t offset) override {
    step();
    return FileSystem::write_some_at(fd, bytes, offset);
  }
  platform::SysResult<void> sync(int fd) override {
    step();
    return FileSystem::sync(fd);
  }
  platform::SysResult<void> chmod_fd(int fd, unsigned mode) override {
    step();
    return FileSystem::chmod_fd(fd, mode);
  }
  platform::SysResult<void> rename_at(int a, const std::string& from, int b, const std::string& to) override {
    step();
    return FileSystem::rename_at(a, from, b, to);
  }
  platform::SysResult<void> unlink_at(int dir, const std::string& name, int flags) override {
    step();
    return FileSystem::unlink_at(dir, name, flags);
  }
  platform::SysResult<void> mkdir_at(int dir, const std::string& name, unsigned mode) override {
    step();
    return FileSystem::mkdir_at(dir, name, mode);
  }

 private:
  void step() {
    if (++count_ == kill_at_) ::kill(::getpid(), SIGKILL);
  }
  int kill_at_;
  std::atomic<int> count_ = 0;
};

struct Expected {
  std::optional<std::string> before;  // none: absent
  std::optional<std::string> after;
};

const std::map<std::string, Expected> kFiles = {
    {"a.txt", {"old a", "new a"}},
    {"data/main/user.dict.yaml", {"old dict", "new dict"}},
    {"extensions/e/main.lua", {"old main", "new main"}},
    {"extensions/e/gone.lua", {"old gone ext", std::nullopt}},
    {"gone.txt", {"old gone", std::nullopt}},
    {"new/deep/b.txt", {std::nullopt, "new b"}},
};

void plant_old_files(const TempFolder& user) {
  for (const auto& [path, expected] : kFiles) {
    if (expected.before) user.put(path, *expected.before);
  }
}

UserFolderStore store_over(const fs::path& root, platform::FileSystem* file_system) {
  return UserFolderStore({root,
                          {},
                          std::make_shared<testing::FakeCoreLink>(),
                          std::make_shared<WrittenHashes>(),
                          std::make_shared<std::atomic<bool>>(false),
                          file_system});
}

ApplyResult run_batch(UserFolderStore& store) {
  std::vector<sync::FileWrite> writes;
  std::vector<std::string> deletes;
  for (const auto& [path, expected] : kFiles) {
    if (expected.after) {
      writes.push_back({path, utils::to_bytes(*expected.after)});
    } else {
      deletes.push_back(path);
    }
  }
  return store.apply_changes(writes, {}, deletes);
}

// Runs the batch in a child killed at `step`; true when the child was killed.
bool killed_at(const fs::path& root, int step) {
  pid_t child = ::fork();
  if (child == 0) {
    KillAtStep killer(step);
    UserFolderStore store = store_over(root, &killer);
    auto result = run_batch(store);
    ::_exit(result ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGKILL;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the uninterrupted batch failed";
  return false;
}

TEST(CrashSafety, EveryFileHoldsOldOrNewContentAfterAKillAtAnyStep) {
  int steps = 0;
  for (int step = 1; step < 500; ++step) {
    TempFolder user;
    plant_old_files(user);
    if (!killed_at(user.path(), step)) break;
    ++steps;
    SCOPED_TRACE("killed at step " + std::to_string(step));

    // The next scan restores set-aside copies; no temporary shows up as user data.
    UserFolderStore next = store_over(user.path(), &platform::system_file_system());
    auto scanned = next.scan_files();
    ASSERT_TRUE(scanned);
    for (const std::string& path : scanned->paths.rest()) {
      EXPECT_TRUE(kFiles.contains(path)) << "unexpected file listed: " << path;
    }
    for (const auto& [path, expected] : kFiles) {
      std::optional<std::string> now;
      if (fs::exists(fs::symlink_status(user / path))) now = utils::testing::read_text(user / path);
      EXPECT_TRUE(now == expected.before || now == expected.after) << path << " holds " << now.value_or("<absent>");
    }
    for (const std::string& entry : utils::testing::all_entries(user / "extensions")) {
      EXPECT_EQ(entry.find(".drel-sync.old"), std::string::npos) << entry;
    }

    // The next batch completes the work.
    ASSERT_TRUE(run_batch(next));
    for (const auto& [path, expected] : kFiles) {
      if (expected.after) {
        EXPECT_EQ(utils::testing::read_text(user / path), *expected.after) << path;
      } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(user / path))) << path;
      }
    }
    for (const std::string& entry : utils::testing::all_entries(user / "extensions")) {
      EXPECT_EQ(entry.find(".drel-sync.old"), std::string::npos) << entry;
      EXPECT_EQ(entry.find(".drel-sync.del"), std::string::npos) << entry;
    }
  }
  // Every write is at least create, write, flush, rename: a batch this size has many steps.
  EXPECT_GT(steps, 20);
  RecordProperty("steps", steps);
}

}  // namespace
}  // namespace drel::sync_service
