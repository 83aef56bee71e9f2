#include "sync/local/own_state_files.h"

#include <string>

#include <gtest/gtest.h>

#include "drel-platform/atomic_file.h"
#include "drel-platform/random.h"
#include "drel-sync/engine/held_contents.h"
#include "sync/local/local_only_dirs.h"

namespace drel::sync_service {
namespace {

namespace fs = std::filesystem;

// A unique temporary as the writers name theirs beside `name`.
std::string unique_temp_of(std::string_view name) {
  return platform::temp_path_beside(fs::path("/s") / name, platform::kTempSuffix).filename().string();
}

// With the state folder in the user folder, the service's entries there are left out of
// the sync and the watch by name; the user's files beside them, even with similar names, are not.
TEST(OwnStateFiles, TheServiceEntriesInTheUserFolderAndNoneOfTheUsers) {
  struct Case {
    std::string name;
    bool own;
  };
  const Case cases[] = {
      {"state.json", true},
      {unique_temp_of("state.json"), true},
      {"state.json.bad", true},
      {"secrets.bin", true},
      {unique_temp_of("secrets.bin"), true},
      {"secrets.bin.bad", true},
      {"secrets.bin.bad.1", true},
      {"secrets.bin.bad.3", true},
      {"usage.json", true},
      {"usage.tmp", true},
      {"settings.toml", true},
      {"settings.tmp", true},
      {"hashes.bin", true},
      {unique_temp_of("hashes.bin"), true},
      {"learn", true},
      {"apply-record", true},
      {"apply-record.tmp", true},
      {"apply-record-began", true},
      {"apply-record-began.tmp", true},
      {"collection-record", true},
      {"collection-record.tmp", true},
      {"publication-record", true},
      {"publication-record.tmp", true},
      {"blob-puts", true},
      {"blob-puts.tmp", true},
      {"merge-bases", true},
      {std::string(sync::kSpillPrefix) + "00112233445566778899aabb.tmp", true},
      {"notes.txt", false},
      {"default.custom.yaml", false},
      {"data", false},
      {"secrets.bin.txt", false},
      {"secrets.bin.badge", false},
      {"hashes.bin2", false},
      {"learning", false},
      {"state.json5", false},
      // Names that only begin like the service's numbered copies and temporaries.
      {"secrets.bin.bad.txt", false},
      {"secrets.bin.bad.1.txt", false},
      {"secrets.bin.bad.", false},
      {"secrets.bin.bad.0", false},
      {"secrets.bin.bad.01", false},
      {".state.json.swp", false},
      {".secrets.bin.old", false},
      {".hashes.bin.orig", false},
      {unique_temp_of("state.json") + ".bak", false},
      {platform::temp_path_beside(fs::path("/s") / "state.json", platform::kUserTempSuffix).filename().string(), false},
      {unique_temp_of("notes.txt"), false},
      {std::string(sync::kSpillPrefix) + "notes", false},
      {std::string(sync::kSpillPrefix) + "00112233.tmp", false},
  };
  const fs::path root = "/home/u/drel";
  const sync::ExcludedPaths local_only = find_local_only_dirs(root, root, std::nullopt).all;
  for (const Case& c : cases) {
    EXPECT_EQ(is_own_state_entry(c.name), c.own) << c.name;
    EXPECT_EQ(local_only.covers(c.name), c.own) << c.name;
    EXPECT_EQ(local_only.covers(c.name + "/x"), c.own) << c.name;
  }
  // Elsewhere the state folder is left out whole, and nothing at the top of the user folder.
  const sync::ExcludedPaths apart = find_local_only_dirs(root, root / "own", std::nullopt).all;
  EXPECT_TRUE(apart.covers("own/secrets.bin.bad.3"));
  EXPECT_FALSE(apart.covers("secrets.bin.bad.3"));
  EXPECT_FALSE(apart.covers("hashes.bin"));
}

}  // namespace
}  // namespace drel::sync_service
