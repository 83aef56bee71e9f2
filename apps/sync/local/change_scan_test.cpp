#include "sync/local/change_scan.h"

#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "drel-utils/sha256.h"
#include "drel-utils/testing/temp_folder.h"
#include "sync/local/user_file.h"

namespace drel::sync_service {
namespace {

namespace fs = std::filesystem;
using utils::testing::TempFolder;
using Strings = std::vector<std::string>;

sync::Entry synced(const std::string& content) { return {.hash = sync::ContentHash::of(utils::as_bytes(content))}; }

ChangeScanJob job_for(const TempFolder& user, sync::FileMap files) {
  ChangeScanJob job;
  job.root = user.path();
  job.group = "g1";
  job.files = std::move(files);
  return job;
}

// Refuses to open files with one name, like a file locked by another program.
class LockedFile : public platform::FileSystem {
 public:
  std::string name;
  platform::SysResult<platform::UniqueFd> open_at(int dir, const std::string& n, int flags, unsigned mode) override {
    if (n == name) return std::unexpected(platform::SysError{EACCES});
    return FileSystem::open_at(dir, n, flags, mode);
  }
};

TEST(ChangeScan, ComparesTheFolderWithTheSyncedEntries) {
  TempFolder user;
  user.put("same.txt", "same");
  user.put("edited.txt", "new");
  user.put("new.txt", "n");
  user.put("config.toml", "c");       // a group file: its key is groups/g1/config.toml
  user.put(".hidden/kept.txt", "k");  // still there, only not listed
  user.put("state/x.txt", "excluded");
  user.put("foo.tmp", "never synced");
  sync::FileMap files = {
      {"same.txt", synced("same")},
      {"edited.txt", synced("old")},
      {"groups/g1/config.toml", synced("c")},
      {"removed.txt", synced("r")},
      {"deleted.txt", {.deleted = true}},
      {".hidden/kept.txt", synced("other")},
      {"groups/g2/config.toml", synced("x")},     // another group's
      {"mobile/themes/a.yaml", synced("x")},      // the other platform's
      {"desktop/themes/gone.yaml", synced("t")},  // ours, gone
      {"state/y.txt", synced("y")},               // excluded
  };
  // Without a hash cache, with one made by this scan, and with the one the scan before made:
  // the listing then leaves out the paths the cache loaded, and the cache tells what it saw.
  TempFolder state;
  for (const char* cache : {"none", "cold", "warm"}) {
    ChangeScanJob job = job_for(user, files);
    job.excluded = {"state"};
    if (std::string(cache) != "none") job.hash_cache = state / "hashes.bin";
    auto changed = find_local_changes(job);
    ASSERT_TRUE(changed) << cache;
    Strings first_part(changed->begin(), changed->begin() + 2);
    std::sort(first_part.begin(), first_part.end());
    EXPECT_EQ(first_part, (Strings{"edited.txt", "new.txt"})) << cache;
    EXPECT_EQ(Strings(changed->begin() + 2, changed->end()), (Strings{"themes/gone.yaml", "removed.txt"})) << cache;
  }
  // A file the cache knows and the folder no longer has.
  fs::remove(user / "same.txt");
  ChangeScanJob job = job_for(user, files);
  job.excluded = {"state"};
  job.hash_cache = state / "hashes.bin";
  auto changed = find_local_changes(job);
  ASSERT_TRUE(changed);
  EXPECT_EQ(Strings(changed->begin() + 2, changed->end()), (Strings{"themes/gone.yaml", "removed.txt", "same.txt"}));
}

TEST(ChangeScan, UnreadableFilesCountWithTheEmptyHash) {
  TempFolder user;
  user.put("locked-new.txt", "x");
  user.put("locked-synced.txt", "x");
  LockedFile file_system;
  ChangeScanJob job = job_for(user, {{"locked-synced.txt", synced("x")}});
  job.fs = &file_system;
  file_system.name = "locked-new.txt";
  EXPECT_EQ(find_local_changes(job), Strings{});
  file_system.name = "locked-synced.txt";
  std::filesystem::remove(user / "locked-new.txt");
  EXPECT_EQ(find_local_changes(job), Strings{"locked-synced.txt"});
}

TEST(ChangeScan, LargeFilesAreChangedWithoutBeingRead) {
  TempFolder user;
  user.put("big.bin", "");
  fs::resize_file(user / "big.bin", kLargestHashedFile + 1);
  // Had the file been read, its hash would match the entry.
  ChangeScanJob job = job_for(user, {{"big.bin", synced(std::string(kLargestHashedFile + 1, '\0'))}});
  EXPECT_EQ(find_local_changes(job), Strings{"big.bin"});
}

TEST(ChangeScan, LinkedFolderHidesNothingAsDeleted) {
  TempFolder outside;
  outside.put("a.yaml", "other");
  TempFolder user;
  fs::create_directory_symlink(outside.path(), user / "themes");
  ChangeScanJob job = job_for(user, {{"desktop/themes/a.yaml", synced("mine")}});
  EXPECT_EQ(find_local_changes(job), Strings{});
}

TEST(ChangeScan, CancelledScanSendsNothing) {
  TempFolder user;
  user.put("a.txt", "a");
  int sent = 0;
  ChangeScanJob job = job_for(user, {});
  job.generation = 7;
  job.send = [&](std::shared_ptr<ChangeScanResult> result) {
    ++sent;
    EXPECT_EQ(result->generation, 7u);
    EXPECT_EQ(result->changed, Strings{"a.txt"});
    return true;
  };
  scan_local_changes(job);
  EXPECT_EQ(sent, 1);
  job.cancel->store(true);
  EXPECT_EQ(find_local_changes(job), std::nullopt);
  scan_local_changes(job);
  EXPECT_EQ(sent, 1);
}

}  // namespace
}  // namespace drel::sync_service
