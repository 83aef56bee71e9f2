/*
 * Exercises the folder listings and UserFolderStore against real temporary folders, with real
 * links, pipes and modification times. Folders that cannot be opened are simulated by a file
 * system that refuses one name, so the result does not depend on the permissions of the user
 * running the tests. The listing tests compare the variants with each other and check what is
 * reported as blind. The store tests check scanning, reading, sizing and the order of conflict
 * copies, including paths that are unsafe, linked or below a file.
 */
#include "sync/local/user_folder_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include <gtest/gtest.h>

#include "drel-sync/errors/testing/print_errors.h"
#include "drel-utils/sha256.h"
#include "drel-utils/testing/temp_folder.h"
#include "sync/local/folder_listing.h"
#include "sync/local/testing/fake_core_link.h"

namespace drel::sync_service {
namespace {

namespace fs = std::filesystem;
using utils::testing::TempFolder;
using Kind = sync::BlindPath::Kind;

// No hash_cache is given, so scans through this store take the branch that sorts the listing
// itself. The parts are filled by position and must follow the order of UserFolderStoreParts.
UserFolderStore make_store(const fs::path& root, sync::ExcludedPaths excluded = {},
                           platform::FileSystem* file_system = &platform::system_file_system()) {
  return UserFolderStore({root, std::move(excluded), std::make_shared<testing::FakeCoreLink>(),
                          std::make_shared<WrittenHashes>(), std::make_shared<std::atomic<bool>>(false), file_system});
}

// Sets whole seconds with no fraction, so two files given the same number tie exactly. The return
// type is void because ASSERT_EQ can only be used in void functions.
void set_mtime(const fs::path& path, long seconds) {
  struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// Refuses to open one named folder, as a folder without read permission would.
class UnreadableFolder : public platform::FileSystem {
 public:
  explicit UnreadableFolder(std::string name) : name_(std::move(name)) {}
  platform::SysResult<platform::UniqueFd> open_at(int dir, const std::string& name, int flags, unsigned mode) override {
    // Compares the name handed to this one call, not a path from the root, so a folder of that
    // name is refused at whatever depth it is opened.
    if (name == name_) return std::unexpected(platform::SysError{EACCES});
    return FileSystem::open_at(dir, name, flags, mode);
  }

 private:
  std::string name_;
};

TEST(ListFilesRecursive, SkipsDotNamesAndLinksAndReportsWhatItCouldNotSee) {
  TempFolder outside;
  outside.put("secret.txt", "outside");
  TempFolder user;
  user.put("a.txt", "a");
  user.put("sub/b.txt", "b");
  user.put(".hidden/c.txt", "c");
  user.put("sub/.d.txt", "d");
  user.put("locked/e.txt", "e");
  fs::create_directory_symlink(outside.path(), user / "linked-dir");
  fs::create_symlink(outside / "secret.txt", user / "sub/linked-file.txt");
  ::mkfifo((user / "pipe").c_str(), 0600);
  user.put("a:b.txt", "not safe on other systems");

  UnreadableFolder file_system("locked");
  FolderListing listing = list_files_recursive(user.path(), file_system);
  std::sort(listing.files.begin(), listing.files.end());
  EXPECT_EQ(listing.files, (std::vector<std::string>{"a.txt", "sub/b.txt"}));
  std::vector<sync::BlindPath> blind = listing.blind;
  std::sort(blind.begin(), blind.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  // The dot names, the pipe and "a:b.txt" appear in neither list: they are skipped silently, while
  // links and the locked folder are reported together with the reason.
  EXPECT_EQ(blind, (std::vector<sync::BlindPath>{
                       {"linked-dir", Kind::Link}, {"locked", Kind::Unreadable}, {"sub/linked-file.txt", Kind::Link}}));
}

// The listing that hands stamps over as it goes must list and stamp exactly as the one that
// keeps them, leaving out only what its caller refuses.
TEST(ListFilesRecursive, HandsEachFileItsStampAndListsOnlyWhatIsKept) {
  TempFolder user;
  user.put("a.txt", "a");
  user.put("sub/b.txt", "bb");
  user.put("sub/skip.txt", "ccc");
  user.put(".hidden/c.txt", "c");
  UnreadableFolder file_system("locked");
  user.put("locked/e.txt", "e");

  const FolderListing stored = list_files_recursive(user.path(), file_system, Stamps::Take);
  std::map<std::string, platform::FileStamp> handed;
  const FolderListing kept =
      list_files_recursive(user.path(), file_system, [&](const std::string& path, const platform::FileStamp& stamp) {
        // Each offered file is noted before the refusal, so sub/skip.txt must show up in handed
        // although it is absent from kept.files.
        handed[path] = stamp;
        return path != "sub/skip.txt";
      });

  std::map<std::string, platform::FileStamp> stamped;
  // Files and stamps are parallel lists matched by index; at() throws if there are fewer stamps
  // than files.
  for (std::size_t i = 0; i < stored.files.size(); ++i) stamped[stored.files[i]] = stored.stamps.at(i);
  EXPECT_EQ(handed, stamped);
  EXPECT_EQ(handed.at("sub/b.txt").size, 2u);
  std::vector<std::string> files = kept.files;
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"a.txt", "sub/b.txt"}));
  EXPECT_TRUE(kept.stamps.empty());
  EXPECT_EQ(kept.blind, stored.blind);
}

// The listing that picks by path alone lists what the plain listing lists, without stamps.
TEST(ListFilesRecursive, PickingListingListsAsThePlainOne) {
  TempFolder user;
  for (const char* path : {"a.txt", "sub/b.txt", "sub/deep/c.yaml", "z.txt", ".hidden/d.txt"}) user.put(path, "x");
  UnreadableFolder file_system("locked");
  user.put("locked/e.txt", "e");
  auto sorted = [](FolderListing listing) {
    std::ranges::sort(listing.files);
    return listing;
  };
  const FolderListing plain = sorted(list_files_recursive(user.path(), file_system));
  const FolderListing all = sorted(list_files_where(user.path(), file_system, [](const std::string&) { return true; }));
  EXPECT_EQ(all.files, plain.files);
  EXPECT_EQ(all.blind, plain.blind);
  const FolderListing picked = sorted(
      list_files_where(user.path(), file_system, [](const std::string& path) { return path.starts_with("sub/"); }));
  EXPECT_EQ(picked.files, (std::vector<std::string>{"sub/b.txt", "sub/deep/c.yaml"}));
  // The predicate decides on files only: "locked" does not start with "sub/", yet it is still
  // reported as blind.
  EXPECT_EQ(picked.blind, plain.blind);
  EXPECT_TRUE(picked.stamps.empty());
}

TEST(ListFilesRecursive, MissingFolderIsEmptyUnreadableOneIsBlind) {
  TempFolder user;
  EXPECT_TRUE(list_files_recursive(user / "missing").files.empty());
  EXPECT_TRUE(list_files_recursive(user / "missing").blind.empty());
  // The root is opened by its full path, so that is the name to refuse. The blind entry then has
  // an empty path, which stands for the root itself.
  UnreadableFolder file_system(user.path().string());
  FolderListing listing = list_files_recursive(user.path(), file_system);
  EXPECT_EQ(listing.blind, (std::vector<sync::BlindPath>{{"", Kind::Unreadable}}));
}

TEST(UserFolderStore, ScanKeepsSyncableUnexcludedPathsInByteOrder) {
  TempFolder user;
  for (const char* path : {"zeta.yaml", "state/a", "states/a", "Alpha.toml", "data/stats/2024-01.toml", "foo.tmp",
                           "x.conflict-pc-1.yaml", "themes/t/a.yaml"}) {
    user.put(path, "x");
  }
  auto store = make_store(user.path(), {"state", "themes"});
  auto scanned = store.scan_files();
  ASSERT_TRUE(scanned);
  // "state" covers "state/a" but not "states/a", and "themes" covers its file. The stats, .tmp and
  // conflict files match neither exclusion, so is_syncable is what drops them. In byte order 'A'
  // (0x41) comes before 's' (0x73).
  EXPECT_EQ(scanned->paths.rest(), (std::vector<std::string>{"Alpha.toml", "states/a", "zeta.yaml"}));
}

TEST(UserFolderStore, ReadRecordsWhatItRead) {
  TempFolder user;
  user.put("empty.txt", "");
  user.put("dir/x", "x");
  auto store = make_store(user.path());
  auto empty = store.read_file("empty.txt");
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->empty());
  auto missing = store.read_file("missing.txt");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto folder = store.read_file("dir");
  ASSERT_TRUE(folder);
  EXPECT_FALSE(*folder);
  // at() throws for a path that was never recorded, so this also shows that the missing file and
  // the folder each left an entry holding none.
  store.read_hashes().with_locked([](const auto& hashes) {
    EXPECT_EQ(hashes.at("empty.txt"), utils::sha256_hex({}));
    EXPECT_EQ(hashes.at("missing.txt"), std::nullopt);
    EXPECT_EQ(hashes.at("dir"), std::nullopt);
  });
  // An unsafe path is an error, unlike a missing one, and the message names the path as it was
  // given.
  auto unsafe = store.read_file("../x");
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error(), sync::LocalError::failed("拒绝读取不安全的路径: ../x"));
}

TEST(UserFolderStore, LinksReadAsAbsentAndNothingOutsideIsRead) {
  TempFolder outside;
  outside.put("secret.txt", "outside");
  TempFolder user;
  fs::create_directory_symlink(outside.path(), user / "themes");
  fs::create_symlink(outside / "secret.txt", user / "config.toml");
  auto store = make_store(user.path());
  // One path passes through a linked folder and the other is itself a link. file_size meets them
  // at different steps: opening the folder, and checking the final name.
  for (const char* path : {"themes/secret.txt", "config.toml"}) {
    auto read = store.read_file(path);
    ASSERT_TRUE(read) << path;
    EXPECT_FALSE(*read) << path;
    auto size = store.file_size(path);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, sync::FileSize{}) << path;
  }
}

TEST(UserFolderStore, PathsBelowAFileDoNotExist) {
  TempFolder user;
  user.put("a.txt", "x");
  user.put("extensions/e/m.lua", "x");
  auto store = make_store(user.path());
  for (const char* path : {"a.txt/b", "a.txt/c/d", "extensions/e/m.lua/x"}) {
    auto read = store.read_file(path);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_FALSE(*read) << path;
    auto size = store.file_size(path);
    ASSERT_TRUE(size) << size.error().text;
    EXPECT_EQ(*size, sync::FileSize{}) << path;
    // Deleting a path that cannot exist counts as success. The checks after the loop make sure
    // that the file standing in the way was not removed instead.
    auto deleted = store.apply_deletes({path});
    EXPECT_TRUE(deleted) << deleted.error().text;
  }
  EXPECT_EQ(utils::testing::read_text(user / "a.txt"), "x");
  EXPECT_EQ(utils::testing::read_text(user / "extensions/e/m.lua"), "x");
}

TEST(UserFolderStore, SizesOfFilesFoldersAndMissingPaths) {
  TempFolder user;
  user.put("a/b.txt", "12345");
  auto store = make_store(user.path());
  EXPECT_EQ(store.file_size("a/b.txt").value(), (sync::FileSize{true, 5}));
  // Only is_file is checked, since the st_size of a folder depends on the file system.
  EXPECT_FALSE(store.file_size("a").value().is_file);
  EXPECT_EQ(store.file_size("nope/x").value(), sync::FileSize{});
  // The doubled slash leaves an empty segment, and the path check refuses it before any lookup.
  EXPECT_EQ(store.file_size("a//b").error(), sync::LocalError::failed("拒绝读取不安全的路径: a//b"));
  EXPECT_EQ(store.is_executable("a/b.txt").value(), false);
  EXPECT_TRUE(store.mark_executable({"a/b.txt"}));
}

TEST(UserFolderStore, ConflictCopiesNewestFirstThenByPath) {
  TempFolder user;
  user.put("b.conflict-pc.yaml", "");
  user.put("a.conflict-pc.yaml", "");
  user.put("sub/new.conflict-x.txt", "");
  user.put("plain.yaml", "");
  // The mark counts in a file's own name only, not in a folder's.
  user.put("old.conflict-pc/plain.yaml", "");
  user.put("sub.conflict-x", "");
  set_mtime(user / "sub.conflict-x", 500);
  set_mtime(user / "b.conflict-pc.yaml", 1000);
  set_mtime(user / "a.conflict-pc.yaml", 1000);
  set_mtime(user / "sub/new.conflict-x.txt", 2000);
  auto store = make_store(user.path());
  // The file at 2000 comes first and the one at 500 last. The two at 1000 tie, so the path decides
  // and a precedes b, although b was created first.
  EXPECT_EQ(store.list_conflict_copies(), (std::vector<std::string>{"sub/new.conflict-x.txt", "a.conflict-pc.yaml",
                                                                    "b.conflict-pc.yaml", "sub.conflict-x"}));
}

}  // namespace
}  // namespace drel::sync_service
