/*
 * Pins the learning-data wait around its cap and at a huge failure count.
 */
#include "sync/round/round_schedule.h"

#include <gtest/gtest.h>

namespace drel::sync_service {
namespace {

TEST(LearningBackoff, DoublesUpToHalfAnHour) {
  EXPECT_EQ(learning_backoff_secs(1), 30u);
  EXPECT_EQ(learning_backoff_secs(2), 60u);
  EXPECT_EQ(learning_backoff_secs(6), 960u);
  // 30 × 2^6 would be 1920, so the cap first applies here.
  EXPECT_EQ(learning_backoff_secs(7), 1800u);
  EXPECT_EQ(learning_backoff_secs(4000000000u), 1800u);
}

}  // namespace
}  // namespace drel::sync_service
