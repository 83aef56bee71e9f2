// A batch of many writes: their temporaries are made and flushed ahead on several threads, yet
// each file is flushed before its rename, the renames follow the batch's order, every folder is
// flushed after the renames into it (once, however many files it took), and a failure stops the
// batch at its own file with nothing made ahead left behind.
#include "sync/local/temps_ahead.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "drel-platform/atomic_file.h"
#include "drel-utils/testing/temp_folder.h"
#include "sync/local/batch_apply.h"
#include "sync/local/testing/fake_core_link.h"
#include "sync/local/user_folder_store.h"

namespace drel::sync_service {
namespace {

namespace fs = std::filesystem;
using utils::testing::all_entries;
using utils::testing::read_text;
using utils::testing::TempFolder;

// Records, in the order they happen on any thread, the flushes of files and folders (by inode)
// and the renames of temporaries onto their names.
class EventLog : public platform::FileSystem {
 public:
  struct Event {
    enum Kind { FileFlush, FolderFlush, Rename } kind;
    ino_t inode;       // the flushed file or folder, or the renamed file
    ino_t folder = 0;  // for a rename: the folder it happens in
    std::string name;  // for a rename: the file's name
  };

  platform::SysResult<void> sync(int fd) override {
    struct stat st {};
    if (::fstat(fd, &st) == 0) add({S_ISDIR(st.st_mode) ? Event::FolderFlush : Event::FileFlush, st.st_ino});
    return FileSystem::sync(fd);
  }
  platform::SysResult<void> rename_at(int a, const std::string& from, int b, const std::string& to) override {
    struct stat file {
    }, folder{};
    const bool temp = from.ends_with(platform::kUserTempSuffix) && ::fstatat(a, from.c_str(), &file, 0) == 0 &&
                      ::fstat(b, &folder) == 0;
    auto done = FileSystem::rename_at(a, from, b, to);
    if (done && temp) add({Event::Rename, file.st_ino, folder.st_ino, to});
    return done;
  }
  platform::SysResult<platform::UniqueFd> open_at(int dir, const std::string& name, int flags, unsigned mode) override {
    if ((flags & O_CREAT) && name.starts_with("." + fail_name + "."))
      return std::unexpected(platform::SysError{ENOSPC});
    return FileSystem::open_at(dir, name, flags, mode);
  }

  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::string fail_name;  // the temporary of a file of this name cannot be created

 private:
  void add(Event event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::mutex mutex_;
  std::vector<Event> events_;
};

struct Batch {
  explicit Batch(EventLog& log)
      : store({user.path(),
               {},
               std::make_shared<testing::FakeCoreLink>(),
               std::make_shared<WrittenHashes>(),
               std::make_shared<std::atomic<bool>>(false),
               &log}) {}
  TempFolder user;
  UserFolderStore store;
};

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// 40 files over three existing folders, in an order that moves between them.
std::vector<sync::FileWrite> writes_over(const TempFolder& user) {
  for (const char* folder : {"a", "b", "c"}) fs::create_directories(user / folder);
  std::vector<sync::FileWrite> writes;
  for (int i = 0; i < 40; ++i) {
    const std::string path = std::string(1, "abc"[i % 3]) + "/" + std::to_string(i) + ".txt";
    writes.push_back({path, utils::to_bytes("content " + std::to_string(i))});
  }
  return writes;
}

TEST(TempsAhead, RenamesFollowTheBatchAndEveryFileAndFolderIsFlushedInTime) {
  EventLog log;
  Batch batch(log);
  const auto writes = writes_over(batch.user);
  ASSERT_TRUE(batch.store.apply_writes(writes));

  const auto events = log.events();
  std::vector<std::string> renamed;
  std::map<ino_t, std::size_t> last_rename_into;  // folder -> index of its last rename
  for (std::size_t e = 0; e < events.size(); ++e) {
    const auto& event = events[e];
    if (event.kind != EventLog::Event::Rename) continue;
    renamed.push_back(event.name);
    last_rename_into[event.folder] = e;
    bool flushed_before = false;
    for (std::size_t f = 0; f < e; ++f) {
      flushed_before |= events[f].kind == EventLog::Event::FileFlush && events[f].inode == event.inode;
    }
    EXPECT_TRUE(flushed_before) << event.name << " renamed before its content was flushed";
  }
  std::vector<std::string> in_order;
  for (const auto& write : writes) in_order.push_back(fs::path(write.path).filename().string());
  EXPECT_EQ(renamed, in_order);

  for (const char* folder : {"a", "b", "c"}) {
    const ino_t inode = inode_of(batch.user / folder);
    std::size_t flushes = 0, flushes_after = 0;
    for (std::size_t e = 0; e < events.size(); ++e) {
      if (events[e].kind != EventLog::Event::FolderFlush || events[e].inode != inode) continue;
      ++flushes;
      if (e > last_rename_into.at(inode)) ++flushes_after;
    }
    EXPECT_EQ(flushes, 1u) << folder;
    EXPECT_EQ(flushes_after, 1u) << folder << " not flushed after its last rename";
  }
  for (const auto& write : writes) {
    EXPECT_EQ(read_text(batch.user / write.path), utils::as_text(write.bytes));
  }
}

TEST(TempsAhead, AFailedTemporaryStopsTheBatchAtItsFileAndLeavesNothingMadeAhead) {
  EventLog log;
  log.fail_name = "21.txt";
  Batch batch(log);
  const auto writes = writes_over(batch.user);
  auto result = batch.store.apply_writes(writes);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "写入 a/21.txt 失败: " + platform::SysError{ENOSPC}.text());
  std::vector<std::string> expected{"a", "b", "c"};
  for (int i = 0; i < 21; ++i) expected.push_back(std::string(1, "abc"[i % 3]) + "/" + std::to_string(i) + ".txt");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all_entries(batch.user.path()), expected);
  EXPECT_EQ(batch.store.written_hashes().get("a/21.txt"), std::nullopt);
  EXPECT_EQ(batch.store.written_hashes().get("b/22.txt"), std::nullopt);
  EXPECT_TRUE(batch.store.written_hashes().get("c/20.txt"));
}

}  // namespace
}  // namespace drel::sync_service
