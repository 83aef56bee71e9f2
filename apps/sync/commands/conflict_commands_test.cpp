/*
 * Runs the resolve-conflict command on a user folder with one file and two copies of it, and
 * compares both the exact reply and the folder's content afterwards. Refused requests must leave
 * the files as they were, while a successful one must remove the copy and report how many are
 * left. The last test calls the error wording directly and needs no runner.
 */
#include "sync/commands/conflict_commands.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "sync/commands/testing/command_fixture.h"

namespace drel::sync_service {
namespace {

namespace fs = std::filesystem;
using testing::CommandFixture;
using testing::error;
using utils::json::Value;

constexpr const char* kCopy = "notes.conflict-pc-2024-03-05.txt";
// This name is listed as a conflict copy too, but without a date its source cannot be worked out.
constexpr const char* kOddCopy = "notes.conflict-pc.txt";

class Conflicts : public CommandFixture {
 public:
  Conflicts() {
    put("notes.txt", "mine");
    put(kCopy, "theirs");
    put(kOddCopy, "odd");
  }
  // The action is a JSON value and not a string, so that a case can pass a wrong type such as
  // true.
  Value args(const std::string& path, Value action) { return Value{{"path", path}, {"action", std::move(action)}}; }
};

// The cases follow the order of the command's checks: path, action, listing, source name. They
// share one folder, so the reads after the loop cover all of them.
TEST(ResolveConflict, BadArgumentsAndUnlistedPathsTouchNothing) {
  Conflicts f;
  fs::create_directories(f.test_runner().root() / "outside");
  // The file exists and has a well-formed copy name, so what gets it refused is its place outside
  // the user folder.
  std::ofstream(f.test_runner().root() / "outside" / "x.conflict-pc-2024-03-05.txt") << "outside";
  struct Case {
    Value args;
    std::string text;
  };
  const std::vector<Case> cases = {
      {nullptr, "缺少冲突副本路径"},
      {Value::array(), "缺少冲突副本路径"},
      {Value{{"path", 3}, {"action", "keep_current"}}, "缺少冲突副本路径"},
      {f.args(kCopy, true), "未知的处理方式"},
      {f.args(kCopy, "use-copy"), "未知的处理方式"},
      {Value{{"path", kCopy}}, "未知的处理方式"},
      {f.args("notes.txt", "keep_current"), "这份冲突副本已经不在了"},
      {f.args("../outside/x.conflict-pc-2024-03-05.txt", "keep_current"), "这份冲突副本已经不在了"},
      {f.args((f.test_runner().root() / "outside/x.conflict-pc-2024-03-05.txt").string(), "use_copy"),
       "这份冲突副本已经不在了"},
      {f.args(kOddCopy, "use_copy"), "认不出这份副本对应的原文件"},
  };
  for (const Case& c : cases) EXPECT_EQ(f.run(handle_resolve_conflict, c.args), error(c.text)) << c.args.dump();
  EXPECT_EQ(f.read("notes.txt"), "mine");
  EXPECT_EQ(f.read(kCopy), "theirs");
  EXPECT_EQ(f.read(kOddCopy), "odd");
  EXPECT_TRUE(fs::exists(f.test_runner().root() / "outside" / "x.conflict-pc-2024-03-05.txt"));
}

TEST(ResolveConflict, KeepCurrentDropsTheCopy) {
  Conflicts f;
  // The one copy left is the dated one. kOddCopy can be dropped although its source is unknown,
  // because this action never needs the source.
  EXPECT_EQ(f.run(handle_resolve_conflict, f.args(kOddCopy, "keep_current")), (Value{{"ok", true}, {"conflicts", 1}}));
  EXPECT_FALSE(fs::exists(f.user() / kOddCopy));
  EXPECT_EQ(f.read("notes.txt"), "mine");
  EXPECT_EQ(f.runner().conflict_paths, (std::vector<std::string>{kCopy}));
  // Dropping the same copy again is an error, as it is no longer listed.
  EXPECT_EQ(f.run(handle_resolve_conflict, f.args(kOddCopy, "keep_current")), error("这份冲突副本已经不在了"));
}

TEST(ResolveConflict, UseCopyReplacesTheSourceThenDropsTheCopy) {
  Conflicts f;
  f.runner().settings.mode = ipc::SyncMode::Realtime;
  EXPECT_EQ(f.run(handle_resolve_conflict, f.args(kCopy, "use_copy")), (Value{{"ok", true}, {"conflicts", 1}}));
  EXPECT_EQ(f.read("notes.txt"), "theirs");
  EXPECT_FALSE(fs::exists(f.user() / kCopy));
  // In realtime mode the overwrite counts as a change that wants a round, which shows in this time
  // being set.
  EXPECT_TRUE(f.runner().schedule.change_at.has_value());
}

// Both kinds of error end in the same form, so the reply does not show that one of them could be
// retried.
TEST(ResolveConflict, TheRetryMarkIsDroppedFromAWriteFailure) {
  EXPECT_EQ(overwrite_failed_text(sync::LocalError::retry_later("文件正被编辑")), "覆盖原文件失败: 文件正被编辑");
  EXPECT_EQ(overwrite_failed_text(sync::LocalError::failed("磁盘已满")), "覆盖原文件失败: 磁盘已满");
}

}  // namespace
}  // namespace drel::sync_service
