// The round's scan of the user folder through the hash cache: unchanged files are known from
// their stamps without being opened, and a file written again within the tick of its entry is
// read again even when its size and times stay the same.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "backends/memory_backend.h"
#include "drel-platform/testing/manual_clock.h"
#include "drel-sync/engine/round.h"
#include "drel-sync/keys/file_categories.h"
#include "drel-sync/remote/header.h"
#include "drel-utils/sha256.h"
#include "drel-utils/testing/temp_folder.h"
#include "sync/local/batch_apply.h"
#include "sync/local/folder_listing.h"
#include "sync/local/testing/fake_core_link.h"
#include "sync/local/user_folder_store.h"

namespace drel::sync_service {
namespace {

namespace fs = std::filesystem;
using utils::testing::TempFolder;
using Kind = sync::ScannedFile::Kind;

constexpr std::int64_t kFileTime = 1'700'000'000;

// Gives every file the same modification and change time, as a coarse file-system clock does
// to writes within one tick, and counts the user files it opens.
class CoarseTimes : public platform::FileSystem {
 public:
  int file_opens = 0;

  platform::SysResult<platform::UniqueFd> open_at(int dir, const std::string& name, int flags, unsigned mode) override {
    if ((flags & O_DIRECTORY) == 0 && name.find('/') == std::string::npos) ++file_opens;
    return FileSystem::open_at(dir, name, flags, mode);
  }
  platform::SysResult<struct stat> stat_at(int dir, const std::string& name, bool follow) override {
    return coarse(FileSystem::stat_at(dir, name, follow));
  }
  platform::SysResult<struct stat> stat_fd(int fd) override { return coarse(FileSystem::stat_fd(fd)); }

 private:
  static platform::SysResult<struct stat> coarse(platform::SysResult<struct stat> st) {
    if (st && S_ISREG(st->st_mode)) st->st_mtim = st->st_ctim = {kFileTime, 0};
    return st;
  }
};

// Writes in place: same inode, and with CoarseTimes the same times.
void rewrite(const fs::path& file, const std::string& content) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

sync::ContentHash hash_of(const std::string& content) { return sync::ContentHash::of(utils::as_bytes(content)); }

struct ScanFixture {
  TempFolder user;
  TempFolder state;
  CoarseTimes files;
  platform::testing::ManualClock clock{kFileTime};

  UserFolderStore store() {
    return UserFolderStore({user.path(),
                            {},
                            std::make_shared<testing::FakeCoreLink>(),
                            std::make_shared<WrittenHashes>(),
                            std::make_shared<std::atomic<bool>>(false),
                            &files,
                            state / std::string(kHashCacheFileName),
                            &clock});
  }

  // One scan as a round makes it: list, ask for every file, finish.
  std::map<std::string, sync::ScannedFile> scan() {
    UserFolderStore s = store();
    std::map<std::string, sync::ScannedFile> out;
    auto listed = s.scan_files();
    EXPECT_TRUE(listed);
    for (std::string_view path : listed->paths) {
      auto scanned = s.scan_file(path, 16);
      EXPECT_TRUE(scanned) << path;
      out[std::string(path)] = *scanned;
    }
    s.scan_finished();
    return out;
  }
};

TEST(UserFolderScan, UnchangedFilesAreKnownWithoutBeingOpened) {
  ScanFixture f;
  f.user.put("a.txt", "alpha");
  f.user.put("sub/b.txt", "beta");
  f.user.put("big.txt", std::string(17, 'x'));
  f.clock.advance(std::chrono::seconds(10));

  const std::map<std::string, sync::ScannedFile> expected = {
      {"a.txt", {Kind::Hashed, hash_of("alpha")}},
      {"big.txt", {Kind::TooLarge, {}}},
      {"sub/b.txt", {Kind::Hashed, hash_of("beta")}},
  };
  EXPECT_EQ(f.scan(), expected);
  EXPECT_EQ(f.files.file_opens, 3);

  f.files.file_opens = 0;
  EXPECT_EQ(f.scan(), expected);
  EXPECT_EQ(f.files.file_opens, 1) << "only the file too large to remember is opened again";

  // A size change shows in the stamp: that file alone is read again.
  f.files.file_opens = 0;
  f.user.put("a.txt", "alpha2");
  auto changed = f.scan();
  EXPECT_EQ(changed["a.txt"].hash, hash_of("alpha2"));
  EXPECT_EQ(f.files.file_opens, 2);
}

// The paths the cache knows are listed by the cache, the others by the listing: together,
// in byte order, they must be exactly the syncable files the folder holds, scan after scan.
TEST(UserFolderScan, ListsWhatTheFolderHoldsWhateverTheCacheKnows) {
  ScanFixture f;
  auto held = [&f] {
    std::vector<std::string> paths;
    for (std::string& path : list_files_recursive(f.user.path()).files) {
      if (sync::is_syncable(path)) paths.push_back(std::move(path));
    }
    std::ranges::sort(paths);
    return paths;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"a first scan, no cache yet",
       [&] {
         for (const char* path : {"m.txt", "sub/b.txt", "sub/deep/c.yaml", "foo.tmp", "big.txt"})
           f.user.put(path, path == std::string("big.txt") ? std::string(17, 'x') : std::string(path));
       }},
      {"nothing changed", [] {}},
      {"new paths before, between and after the known ones",
       [&] {
         for (const char* path : {"A.txt", "n.txt", "sub/a.txt", "sub/deep/d.yaml", "\xc3\xa9.txt", "zz/e.txt"})
           f.user.put(path, "new");
       }},
      {"a known file gone, another grown",
       [&] {
         fs::remove(f.user / "sub/b.txt");
         f.user.put("m.txt", "grown, so no longer usable");
       }},
      {"a known file written again within its tick", [&] { rewrite(f.user / "n.txt", "wen"); }},
      {"every file gone", [&] { fs::remove_all(f.user.path()), fs::create_directories(f.user.path()); }},
  };
  for (const Step& step : steps) {
    step.change();
    f.clock.advance(std::chrono::seconds(10));
    UserFolderStore store = f.store();  // the paths are read from its cache
    auto listed = store.scan_files();
    ASSERT_TRUE(listed) << step.what;
    EXPECT_EQ(listed->paths.size(), held().size()) << step.what;
    EXPECT_EQ(listed->paths.rest(), held()) << step.what;
    // The round that follows hashes what the cache could not tell and remembers it.
    EXPECT_EQ(f.scan().size(), listed->paths.size()) << step.what;
  }
}

TEST(UserFolderScan, AFileRewrittenWithinTheTickOfItsEntryIsReadAgain) {
  struct Case {
    const char* what;
    int hashed_after_secs;  // how long after the files' time the first scan ran
    std::string second_scan;
  };
  // The second case shows what the tick rule guards against: once the entry is trusted, a
  // rewrite that keeps every part of the stamp is not seen.
  const Case cases[] = {
      {"hashed in the same second as the write", 0, "bbbb"},
      {"hashed a tick later", 1, "bbbb"},
      {"hashed well after the write", 10, "aaaa"},
  };
  for (const Case& c : cases) {
    ScanFixture f;
    f.user.put("a.txt", "aaaa");
    f.clock.advance(std::chrono::seconds(c.hashed_after_secs));
    EXPECT_EQ(f.scan()["a.txt"].hash, hash_of("aaaa")) << c.what;
    rewrite(f.user / "a.txt", "bbbb");
    f.clock.advance(std::chrono::seconds(30));
    EXPECT_EQ(f.scan()["a.txt"].hash, hash_of(c.second_scan)) << c.what;
  }
}

TEST(UserFolderScan, ADamagedCacheCostsOnlyAReadOfEveryFile) {
  ScanFixture f;
  f.user.put("a.txt", "alpha");
  f.clock.advance(std::chrono::seconds(10));
  f.scan();
  std::ofstream(f.state / std::string(kHashCacheFileName), std::ios::binary | std::ios::app) << "junk";
  f.files.file_opens = 0;
  EXPECT_EQ(f.scan()["a.txt"].hash, hash_of("alpha"));
  EXPECT_EQ(f.files.file_opens, 1);
}

// The apply refuses a file edited after the scan, also when the scan knew it without reading.
TEST(UserFolderScan, AFileKnownFromItsStampIsStillGuardedUntilTheApply) {
  ScanFixture f;
  f.user.put("a.txt", "alpha");
  f.user.put("b.txt", "beta");
  f.clock.advance(std::chrono::seconds(10));
  f.scan();
  f.files.file_opens = 0;
  UserFolderStore store = f.store();
  auto listed = store.scan_files();
  ASSERT_TRUE(listed);
  for (std::string_view path : listed->paths) ASSERT_TRUE(store.scan_file(path, 100));
  ASSERT_EQ(f.files.file_opens, 0);
  f.user.put("a.txt", "edited");
  EXPECT_EQ(find_file_changed_since_read(store, {"a.txt", "b.txt"}), std::vector<std::string>{"a.txt"});
}

// Refuses to stat one name, as a folder without search permission refuses every name.
class UnexaminableFile : public platform::FileSystem {
 public:
  platform::SysResult<struct stat> stat_at(int dir, const std::string& name, bool follow) override {
    if (name == "locked.txt") return std::unexpected(platform::SysError{EACCES});
    return FileSystem::stat_at(dir, name, follow);
  }
};

TEST(UserFolderScan, AFileThatCannotBeExaminedIsStillListedNeverTakenForGone) {
  TempFolder user;
  user.put("locked.txt", "still here");
  UnexaminableFile files;
  UserFolderStore store({user.path(),
                         {},
                         std::make_shared<testing::FakeCoreLink>(),
                         std::make_shared<WrittenHashes>(),
                         std::make_shared<std::atomic<bool>>(false),
                         &files});
  auto listed = store.scan_files();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->paths.rest(), std::vector<std::string>{"locked.txt"});
  auto scanned = store.scan_file("locked.txt", 100);
  ASSERT_TRUE(scanned);
  EXPECT_EQ(scanned->hash, hash_of("still here"));
}

// A file rewritten with the same size in the same second as the round that uploaded it is
// uploaded again by the next round.
TEST(UserFolderScan, ARoundUploadsASameSizeRewriteOfTheSameSecond) {
  ScanFixture f;
  test::MemoryBackend backend;
  std::array<std::uint8_t, 32> raw{};
  raw.fill(7);
  const sync::SecretKey key(raw);
  ASSERT_TRUE(sync::init_remote_store(backend, key));
  sync::RoundState state;
  state.device = "pc";
  const sync::LocalNamespace space{"g", sync::DeviceKind::Desktop};
  sync::RoundOptions options;
  options.group = "g";
  options.now = static_cast<std::uint64_t>(kFileTime);
  auto round = [&] {
    UserFolderStore store = f.store();
    auto outcome = sync::sync_round(backend, space, store, state, key, options);
    EXPECT_TRUE(outcome) << (outcome ? "" : sync::log_text(outcome.error()));
    return outcome ? outcome->uploaded : std::vector<std::string>{};
  };

  f.user.put("notes.txt", "aaaa");
  EXPECT_EQ(round(), std::vector<std::string>{"notes.txt"});
  rewrite(f.user / "notes.txt", "bbbb");
  EXPECT_EQ(round(), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(state.files["notes.txt"].hash, hash_of("bbbb"));
  f.clock.advance(std::chrono::seconds(10));
  EXPECT_EQ(round(), std::vector<std::string>{});
}

}  // namespace
}  // namespace drel::sync_service
