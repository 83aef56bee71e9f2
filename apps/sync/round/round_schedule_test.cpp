#include "sync/round/round_schedule.h"

#include <gtest/gtest.h>

namespace drel::sync_service {
namespace {

TEST(LearningBackoff, DoublesUpToHalfAnHour) {
  EXPECT_EQ(learning_backoff_secs(1), 30u);
  EXPECT_EQ(learning_backoff_secs(2), 60u);
  EXPECT_EQ(learning_backoff_secs(6), 960u);
  EXPECT_EQ(learning_backoff_secs(7), 1800u);
  EXPECT_EQ(learning_backoff_secs(4000000000u), 1800u);
}

TEST(MassDeleteHaltText, TakesTheFirstTwoNumbers) {
  EXPECT_EQ(mass_delete_halt_text("检测到大批量删除：将删除 120 个文件（共 150 个已同步）"),
            "本机有 120/150 个文件看似被删除，为防误删已暂停。确认无误请点「继续同步」");
  EXPECT_EQ(mass_delete_halt_text("检测到大批量删除 7/9/11"),
            "本机有 7/9 个文件看似被删除，为防误删已暂停。确认无误请点「继续同步」");
  EXPECT_EQ(mass_delete_halt_text("检测到大批量删除 12 个"), "检测到大批量删除 12 个");
  EXPECT_EQ(mass_delete_halt_text("检测到大批量删除"), "检测到大批量删除");
}

}  // namespace
}  // namespace drel::sync_service
