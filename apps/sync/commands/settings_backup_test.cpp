/*
 * Tests how backup folder names are ordered and how taking a backup copies and prunes. The fixture
 * runs the real backup against a user folder the test fills, with the time passed in, so several
 * backups can share one second and force the numbered suffixes. The checks build on each other:
 * the folders left by one step are what the next step prunes.
 */
#include "sync/commands/settings_backup.h"

#include <fstream>

#include <gtest/gtest.h>

#include "drel-sync/errors/testing/print_errors.h"
#include "drel-utils/testing/expected.h"
#include "sync/commands/testing/command_fixture.h"
#include "sync/runner/local_changes.h"

namespace drel::sync_service {
namespace {

namespace fs = std::filesystem;

TEST(BackupSortKey, SuffixesCountAsNumbers) {
  using Key = std::pair<std::string, std::uint64_t>;
  EXPECT_EQ(backup_sort_key("20240305-101112"), (Key{"20240305-101112", 1}));
  EXPECT_EQ(backup_sort_key("20240305-101112-2"), (Key{"20240305-101112", 2}));
  // A leading plus sign is accepted as part of the number, so "-+7" counts 7, while the unreadable
  // "-x" below falls back to 1.
  EXPECT_EQ(backup_sort_key("20240305-101112-+7"), (Key{"20240305-101112", 7}));
  EXPECT_EQ(backup_sort_key("20240305-101112-x"), (Key{"20240305-101112", 1}));
  // This number would fit the 64-bit half of the key, yet it counts as 1, so the accepted suffix
  // range is narrower than the type.
  EXPECT_EQ(backup_sort_key("20240305-101112-99999999999"), (Key{"20240305-101112", 1}));
  EXPECT_EQ(backup_sort_key("short"), (Key{"short", 0}));
  // The last character takes three bytes in UTF-8, so the name is 17 bytes long and byte 15 falls
  // inside it; the name must come back whole, with 0.
  EXPECT_EQ(backup_sort_key("20240305-10111家"), (Key{"20240305-10111家", 0}));
  // Compared as text, "-10" would sort before "-9" and the newest backup would be pruned first.
  EXPECT_LT(backup_sort_key("20240305-101112-9"), backup_sort_key("20240305-101112-10"));
}

class BackupFolder : public testing::CommandFixture {
 public:
  fs::path dir() { return user() / "data/.backup/sync"; }
  std::expected<fs::path, std::string> backup(std::int64_t now) {
    UserFolderStore local = make_group_folder_store(runner());
    return backup_local_settings(user(), local, now);
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir())) out.push_back(e.path().filename().string());
    std::ranges::sort(out);
    return out;
  }
};

TEST(Backups, CopiesOnlyGroupFilesAndKeepsTheNewestThree) {
  BackupFolder f;
  f.put("config.toml", "c");
  f.put("data/x/dicts.toml", "d");
  f.put("my.dict.yaml", "shared");
  const std::int64_t t = 1709633472;  // 2024-03-05 10:11:12 UTC
  auto first = f.backup(t);
  ASSERT_HAS_VALUE(first);
  EXPECT_EQ(first->filename(), "20240305-101112");
  EXPECT_TRUE(fs::exists(*first / "config.toml"));
  EXPECT_TRUE(fs::exists(*first / "data/x/dicts.toml"));
  EXPECT_FALSE(fs::exists(*first / "my.dict.yaml"));

  // The leftover carries the name the next backup will use, so the check for "junk" below shows
  // that its content does not end up in the finished folder.
  fs::create_directories(f.dir() / ".20240305-101112-2.tmp" / "junk");  // left by an interrupted backup
  fs::create_directories(f.dir() / ".hidden");
  EXPECT_EQ(f.backup(t)->filename(), "20240305-101112-2");
  EXPECT_EQ(f.backup(t)->filename(), "20240305-101112-3");
  EXPECT_FALSE(fs::exists(f.dir() / "20240305-101112-2" / "junk"));
  // Once older ones were pruned, a new backup still sorts newest and is never pruned itself.
  for (int i = 4; i <= 10; ++i) {
    auto made = f.backup(t);
    ASSERT_HAS_VALUE(made);
    EXPECT_EQ(made->filename(), "20240305-101112-" + std::to_string(i));
    EXPECT_TRUE(fs::exists(*made));
  }
  // The list is in text order, which puts "-10" before "-8"; the hidden folder neither counts
  // towards the three nor gets pruned.
  EXPECT_EQ(f.names(),
            (std::vector<std::string>{".hidden", "20240305-101112-10", "20240305-101112-8", "20240305-101112-9"}));
  // One second later the stamp itself differs, so no suffix is needed, and "-8" is now the oldest
  // and goes.
  ASSERT_HAS_VALUE(f.backup(t + 1));
  EXPECT_EQ(f.names(),
            (std::vector<std::string>{".hidden", "20240305-101112-10", "20240305-101112-9", "20240305-101113"}));
}

}  // namespace
}  // namespace drel::sync_service
