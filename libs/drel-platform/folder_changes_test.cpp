/*
 * Checks the system's FolderChanges against real changes on disk. Armed lays out a folder and a
 * file and arms both; a test then acts on them and asks unchanged(). The temporary folder must lie
 * on a file system that arm accepts, or the expectation in Armed's constructor fails.
 */
#include "drel-platform/folder_changes.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drel-utils/testing/temp_folder.h"

namespace drel::platform {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the write has reached the kernel
// before the caller asks about changes.
void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A folder "watched" with a file "kept" in it and a file "table" watched itself, armed.
struct Armed {
  // Declared first because the paths below are built from it; it is also destroyed last, after the
  // watches are gone.
  utils::testing::TempFolder root;
  fs::path watched = root.path() / "watched";
  fs::path table = root.path() / "table";
  std::unique_ptr<FolderChanges> changes = make_system_folder_changes();
  // The files are made before arming, so their own creation is not reported. EXPECT is used
  // because a gtest ASSERT returns from its function, which a constructor does not allow.
  Armed() {
    fs::create_directories(watched);
    write_text(watched / "kept", "k");
    write_text(table, "t");
    const std::vector<fs::path> paths{watched, table};
    EXPECT_TRUE(changes->arm(paths));
  }
};

TEST(FolderChanges, EveryKindOfChangeToAnArmedPathIsSeenByTheNextRead) {
  // Some changes show only through the path itself. The "alias" entry appears in root, which is
  // not watched, but the new link count is an attribute change of "table". Moving "watched" away
  // is likewise seen as a move of the folder itself.
  const std::vector<std::pair<std::string, std::function<void(Armed&)>>> cases = {
      {"entry made", [](Armed& a) { write_text(a.watched / "new", "n"); }},
      {"entry removed", [](Armed& a) { fs::remove(a.watched / "kept"); }},
      {"entry renamed", [](Armed& a) { fs::rename(a.watched / "kept", a.watched / "other"); }},
      {"entry moved in", [](Armed& a) { fs::rename(a.table, a.watched / "moved"); }},
      {"entry written", [](Armed& a) { std::ofstream(a.watched / "kept", std::ios::app) << "more"; }},
      {"entry's mode", [](Armed& a) { ::chmod((a.watched / "kept").c_str(), 0600); }},
      {"folder made", [](Armed& a) { fs::create_directory(a.watched / "sub"); }},
      {"watched file written", [](Armed& a) { std::ofstream(a.table, std::ios::app) << "more"; }},
      {"watched file through a second name", [](Armed& a) { fs::create_hard_link(a.table, a.root.path() / "alias"); }},
      {"watched folder moved", [](Armed& a) { fs::rename(a.watched, a.root.path() / "away"); }},
      {"watched folder removed", [](Armed& a) { fs::remove_all(a.watched); }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    // Each case needs a fresh layout: the changes remove or move files, and a change once seen
    // ends the watch.
    Armed armed;
    ASSERT_TRUE(armed.changes->unchanged());
    change(armed);
    EXPECT_FALSE(armed.changes->unchanged());
    // It stays seen until armed again.
    EXPECT_FALSE(armed.changes->unchanged());
  }
}

TEST(FolderChanges, ReadingAndListingChangeNothing) {
  Armed armed;
  std::ifstream(armed.table).get();
  std::ifstream(armed.watched / "kept").get();
  for (const auto& entry : fs::directory_iterator(armed.watched)) (void)entry;
  EXPECT_TRUE(armed.changes->unchanged());
  // A true answer leaves the watches in place, so the question can be repeated without arming
  // again.
  EXPECT_TRUE(armed.changes->unchanged());
}

TEST(FolderChanges, ArmingAgainStartsFromNothingSeen) {
  Armed armed;
  write_text(armed.watched / "new", "n");
  const std::vector<fs::path> paths{armed.watched};
  // The event for "new" is still queued, unread, on the earlier inotify descriptor. Arming closes
  // that descriptor, and the queue goes with it.
  ASSERT_TRUE(armed.changes->arm(paths));
  EXPECT_TRUE(armed.changes->unchanged());
  armed.changes->disarm();
  // Nothing has changed here either: false also means that nothing is watched, so the caller has
  // to look for itself.
  EXPECT_FALSE(armed.changes->unchanged());
}

TEST(FolderChanges, RefusesWhatItCannotWatchForSure) {
  utils::testing::TempFolder root;
  fs::create_directories(root.path() / "real");
  fs::create_directory_symlink(root.path() / "real", root.path() / "link");
  for (const fs::path& path : {root.path() / "link", root.path() / "missing"}) {
    SCOPED_TRACE(path.string());
    auto changes = make_system_folder_changes();
    // "real" comes first and can be watched, so the refusal of the second path must also drop the
    // watch already added. The link is refused by its type, the missing path because lstat fails.
    const std::vector<fs::path> paths{root.path() / "real", path};
    EXPECT_FALSE(changes->arm(paths));
    EXPECT_FALSE(changes->unchanged());
  }
}

}  // namespace
}  // namespace drel::platform
