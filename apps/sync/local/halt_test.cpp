#include "sync/local/halt.h"

#include <gtest/gtest.h>

#include "drel-sync/errors/sync_error.h"

namespace drel::sync_service {
namespace {

using sync::MassDeletion;
using sync::SyncError;

// Each kind's sentence reads back into the same halt, so "state.json" keeps the kind.
TEST(Halt, EachSentenceReadsBackIntoItsKind) {
  const Halt halts[] = {
      Halt::error("认证失败"),
      Halt::error(""),
      Halt::mass_deletion({40, 50}),
      Halt::device_id_in_use("pc"),
      Halt::device_id_in_use("pc-\"1\""),
      Halt::group_join_unfinished(),
  };
  for (const Halt& halt : halts) EXPECT_EQ(halt_from_text(halt_text(halt)), halt) << halt_text(halt);
  EXPECT_EQ(halt_text(Halt::mass_deletion({40, 50})),
            "本机有 40/50 个文件看似被删除，为防误删已暂停。确认无误请点「继续同步」");
  EXPECT_EQ(halt_text(Halt::device_id_in_use("pc")), "另一台设备在使用相同设备号（pc），请给本机改号");
  EXPECT_EQ(halt_text(Halt::group_join_unfinished()), "加入设备组未完成，请重试");
}

// Stored sentences as earlier runs wrote them: the guard's own text becomes the sentence the
// user confirms with the first two numbers in it; a mass deletion in another wording keeps
// its text.
TEST(Halt, StoredSentencesOfTheMassDeletion) {
  struct Case {
    const char* stored;
    Halt::Kind kind;
    const char* shown;
  };
  const Case cases[] = {
      {"检测到大批量删除：将删除 120 个文件（共 150 个已同步）", Halt::Kind::MassDeletion,
       "本机有 120/150 个文件看似被删除，为防误删已暂停。确认无误请点「继续同步」"},
      {"检测到大批量删除 7/9/11", Halt::Kind::MassDeletion,
       "本机有 7/9 个文件看似被删除，为防误删已暂停。确认无误请点「继续同步」"},
      {"检测到大批量删除 12 个", Halt::Kind::MassDeletion, "检测到大批量删除 12 个"},
      {"检测到大批量删除", Halt::Kind::MassDeletion, "检测到大批量删除"},
      {"本轮删除过多，为防误删已暂停", Halt::Kind::MassDeletion, "本轮删除过多，为防误删已暂停"},
      {"检测到大批量", Halt::Kind::Error, "检测到大批量"},
      {"另一台设备在使用相同设备号（pc），请给别的机器改号", Halt::Kind::Error,
       "另一台设备在使用相同设备号（pc），请给别的机器改号"},
      {"加入设备组未完成", Halt::Kind::Error, "加入设备组未完成"},
  };
  for (const Case& c : cases) {
    const Halt halt = halt_from_text(c.stored);
    EXPECT_EQ(halt.kind, c.kind) << c.stored;
    EXPECT_EQ(halt_text(halt), c.shown) << c.stored;
  }
}

TEST(Halt, ARoundFailureSetsTheHaltOfItsKind) {
  EXPECT_EQ(halt_for(SyncError::mass_deletion_halt({30, 40})), Halt::mass_deletion({30, 40}));
  EXPECT_EQ(halt_for(SyncError::device_id_in_use("pc")), Halt::device_id_in_use("pc"));
  EXPECT_EQ(halt_for(SyncError::from(sync::StorageError::auth("401"))),
            Halt::error(sync::user_text(SyncError::from(sync::StorageError::auth("401")))));
  EXPECT_EQ(round_failure_text(SyncError::mass_deletion_halt({30, 40})),
            "本机有 30/40 个文件看似被删除，为防误删已暂停。确认无误请点「继续同步」");
  EXPECT_EQ(round_failure_text(SyncError::local("读取 a 失败: x")), "本地文件处理失败：读取 a 失败: x");
}

}  // namespace
}  // namespace drel::sync_service
