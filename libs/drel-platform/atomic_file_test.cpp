/*
 * Checks sibling names as plain strings and the replacement in real temporary folders. Failures
 * come from a file system that refuses one chosen step and passes the others to the real one, so
 * the cleanup after a failure truly runs. Several tests list the folder afterwards, because a
 * left-over temporary shows only there.
 */
#include "drel-platform/atomic_file.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "drel-utils/sha256.h"
#include "drel-utils/testing/temp_folder.h"
#include "drel-utils/text.h"

namespace drel::platform {
namespace {

using utils::as_bytes;
using utils::ByteView;
using utils::is_valid_utf8;
using utils::sha256_hex;

namespace fs = std::filesystem;

// A set, as directory order is unspecified; dot names are listed too, so a hidden temporary would
// show.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Fails the chosen call with an error, to see what a failing disk leaves behind.
class FailingFileSystem : public platform::FileSystem {
 public:
  enum class Step { None, Write, Sync, Rename };
  explicit FailingFileSystem(Step step) : step_(step) {}
  platform::SysResult<std::size_t> write_some(int fd, ByteView bytes) override {
    // Refused before the base class is reached, so no byte gets to the file.
    if (step_ == Step::Write) return std::unexpected(platform::SysError{ENOSPC});
    return FileSystem::write_some(fd, bytes);
  }
  platform::SysResult<void> sync(int fd) override {
    if (step_ == Step::Sync) return std::unexpected(platform::SysError{EIO});
    return FileSystem::sync(fd);
  }
  platform::SysResult<void> rename_at(int a, const std::string& from, int b, const std::string& to) override {
    if (step_ == Step::Rename) return std::unexpected(platform::SysError{EACCES});
    return FileSystem::rename_at(a, from, b, to);
  }

 private:
  Step step_;
};

TEST(TempPathBeside, UniqueDotNamesInTheTargetFolder) {
  fs::path target = "/state/dir/state.json";
  // The dots are escaped and the whole name has to match, which pins the pid, the 12 lower-case
  // digits and the suffix.
  std::regex shape(R"(\.state\.json\.)" + std::to_string(::getpid()) + R"(-[0-9a-f]{12}\.tmp)");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    fs::path temp = temp_path_beside(target, kTempSuffix);
    EXPECT_EQ(temp.parent_path(), target.parent_path());
    EXPECT_TRUE(std::regex_match(temp.filename().string(), shape)) << temp;
    seen.insert(temp.string());
  }
  // Folder, name and pid are the same in each round, so only the random digits can keep the 20
  // names apart.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(TempPathBeside, TargetWithoutPlainNameGivesEmptyName) {
  // The empty name puts two dots side by side, as in ..42-0123456789ab.tmp, and the parser refuses
  // such a name.
  EXPECT_TRUE(temp_path_beside("/a/..", ".tmp").filename().string().starts_with(".."));
  EXPECT_TRUE(match_temp_sibling_name(temp_path_beside("/a/..", ".tmp").filename().string(), ".tmp") == std::nullopt);
}

TEST(TempPathBeside, LongUserTempNamesAreShortenedToFit) {
  std::string long_name = std::string(80, 'a') + std::string(50, 'x') + "词" + std::string(100, 'b');  // 233 bytes
  fs::path target = fs::path("/u") / long_name;
  // With a p-digit pid the full name would take 262 + p bytes. The part kept is 217 - p bytes, so
  // the cut falls among the b's, past the three-byte character.
  fs::path temp = temp_path_beside(target, kUserTempSuffix);
  std::string name = temp.filename().string();
  EXPECT_LE(name.size(), kMaxNameBytes);
  EXPECT_TRUE(name.ends_with(kUserTempSuffix));
  EXPECT_TRUE(is_valid_utf8(name));
  // The digest is of the full name and not of the cut one, so names alike in their first bytes
  // still differ.
  EXPECT_NE(name.find("~" + sha256_hex(as_bytes(long_name)).substr(0, 8) + "."), std::string::npos);
  EXPECT_FALSE(temp_name_fits(target, kSetAsideOldSuffix));
  // Set-aside names are never shortened: the caller checks temp_name_fits instead.
  EXPECT_GT(temp_path_beside(target, kSetAsideOldSuffix).filename().string().size(), kMaxNameBytes);
  EXPECT_TRUE(temp_name_fits("/u/short.txt", kSetAsideOldSuffix));
}

TEST(MatchTempSiblingName, ReadsBackTheTargetName) {
  // A name with dots of its own, and hex digits in both cases.
  EXPECT_EQ(match_temp_sibling_name(".a.b.txt.42-0123456789aB.drel-sync.old", kSetAsideOldSuffix), "a.b.txt");
  std::string made = temp_path_beside("/x/ext.toml", kSetAsideDelSuffix).filename().string();
  EXPECT_EQ(match_temp_sibling_name(made, kSetAsideDelSuffix), "ext.toml");
  // Each entry breaks one rule. In .a.4x2- the run of digits before the dash is just the 2, and
  // what stands before it is x and not a dot.
  for (std::string_view bad : {
           ".a.42-0123456789ab.drel-sync.del",   // other suffix
           "a.42-0123456789ab.drel-sync.old",    // no leading dot
           "..42-0123456789ab.drel-sync.old",    // empty target
           ".a.-0123456789ab.drel-sync.old",     // no digits
           ".a.4x2-0123456789ab.drel-sync.old",  // not digits
           ".a.42-0123456789a.drel-sync.old",    // 11 hex digits
           ".a.42-0123456789abg.drel-sync.old",  // not hex
           ".a42-0123456789ab.drel-sync.old",    // no dot before the digits
       }) {
    EXPECT_EQ(match_temp_sibling_name(bad, kSetAsideOldSuffix), std::nullopt) << bad;
  }
}

TEST(FixedTempPath, ReplacesTheExtension) {
  EXPECT_EQ(fixed_temp_path("/s/settings.toml"), fs::path("/s/settings.tmp"));
  EXPECT_EQ(fixed_temp_path("/s/usage.json"), fs::path("/s/usage.tmp"));
  EXPECT_EQ(fixed_temp_path("/s/archive.tar.gz"), fs::path("/s/archive.tar.tmp"));
  EXPECT_EQ(fixed_temp_path("/s/noext"), fs::path("/s/noext.tmp"));
  EXPECT_EQ(fixed_temp_path("/s/.hidden"), fs::path("/s/.hidden.tmp"));
  // A dot at the end starts an empty extension, so it is not doubled.
  EXPECT_EQ(fixed_temp_path("/s/dot."), fs::path("/s/dot.tmp"));
}

TEST(WriteFileAtomic, CreatesFolderChainAndLeavesOnlyTheTarget) {
  utils::testing::TempFolder dir;
  fs::path target = dir.path() / "a" / "b" / "usage.json";
  ASSERT_TRUE(write_file_atomic(target, as_bytes("{\"v\":1}")));
  EXPECT_EQ(utils::testing::read_text(target), "{\"v\":1}");
  // The second write meets an existing folder and target, and neither may stop it.
  ASSERT_TRUE(write_file_atomic(target, as_bytes("2")));
  EXPECT_EQ(utils::testing::read_text(target), "2");
  EXPECT_EQ(names_in(target.parent_path()), (std::set<std::string>{"usage.json"}));
}

TEST(WriteFileAtomic, NamesWithoutExtensionUseAppendedTmp) {
  utils::testing::TempFolder dir;
  // A stale fixed temporary is truncated, not refused.
  std::ofstream(dir.path() / ".hidden.tmp") << "stale leftover that is longer";
  ASSERT_TRUE(write_file_atomic(dir.path() / ".hidden", as_bytes("x")));
  EXPECT_EQ(utils::testing::read_text(dir.path() / ".hidden"), "x");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{".hidden"}));
}

TEST(WriteFileAtomic, FailuresKeepTheTargetAndRemoveTheTemporary) {
  using Step = FailingFileSystem::Step;
  struct Case {
    Step step;
    std::string prefix;
    std::string error;
  } cases[] = {
      {Step::Write, "写 ", platform::SysError{ENOSPC}.text()},
      {Step::Sync, "写 ", platform::SysError{EIO}.text()},
      {Step::Rename, "替换 ", platform::SysError{EACCES}.text()},
  };
  for (const auto& c : cases) {
    utils::testing::TempFolder dir;
    fs::path target = dir.path() / "settings.toml";
    // The unnamed stream closes at the end of the statement, so the old text is in the file before
    // the replacement starts.
    std::ofstream(target) << "old";
    FailingFileSystem failing(c.step);
    auto result = write_file_atomic(target, as_bytes("new"), failing);
    ASSERT_FALSE(result);
    // Up to the rename the message names the temporary; a failed rename names the target.
    fs::path named = c.step == Step::Rename ? target : dir.path() / "settings.tmp";
    EXPECT_EQ(result.error(), c.prefix + named.string() + " 失败: " + c.error);
    EXPECT_EQ(utils::testing::read_text(target), "old");
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"settings.toml"}));
  }
}

TEST(WriteFileAtomic, RefusesPathsWithoutParentAndReportsFolderFailure) {
  EXPECT_EQ(write_file_atomic("", as_bytes("x")).error(), "路径无父目录");
  // The root has no file name, so it is refused before a folder or a temporary is touched.
  EXPECT_EQ(write_file_atomic("/", as_bytes("x")).error(), "路径无父目录");
  utils::testing::TempFolder dir;
  std::ofstream(dir.path() / "file") << "x";
  // A regular file stands where a folder is needed, so creating the parent fails, and the message
  // names that parent.
  auto result = write_file_atomic(dir.path() / "file" / "sub" / "a.json", as_bytes("x"));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("创建 " + (dir.path() / "file" / "sub").string() + " 失败: "))
      << result.error();
}

TEST(WriteFileAtomic, NeverWritesThroughAPlantedLinkAtTheTemporary) {
  utils::testing::TempFolder dir;
  fs::path victim = dir.path() / "victim";
  std::ofstream(victim) << "keep";
  // usage.tmp is the fixed temporary of usage.json, so the link lies exactly where the contents
  // would be written; following it would overwrite victim.
  fs::create_symlink(victim, dir.path() / "usage.tmp");
  auto result = write_file_atomic(dir.path() / "usage.json", as_bytes("x"));
  EXPECT_FALSE(result);
  EXPECT_EQ(utils::testing::read_text(victim), "keep");
}

}  // namespace
}  // namespace drel::platform
