/*
 * Checks both delay functions at their first steps, where a ceiling takes over, and at a huge
 * failure count.
 */
#include "sync/schedule/backoff.h"

#include <gtest/gtest.h>

namespace drel::sync_service {
namespace {

TEST(Backoff, DelaysDoubleUnderTheCeilings) {
  EXPECT_EQ(backoff_delay_secs(0, 15), 30u);
  EXPECT_EQ(backoff_delay_secs(1, 15), 30u);
  EXPECT_EQ(backoff_delay_secs(2, 15), 60u);
  EXPECT_EQ(backoff_delay_secs(3, 15), 120u);
  // Six doublings give 30 × 64 = 1920 seconds, which the 15-minute interval cuts to 900.
  EXPECT_EQ(backoff_delay_secs(7, 15), 900u);
  EXPECT_EQ(backoff_delay_secs(7, 60), 1800u);
  EXPECT_EQ(backoff_delay_secs(4000000000u, 1440), 1800u);
  // A zero interval counts as one minute, so 30 × 16 = 480 becomes 60.
  EXPECT_EQ(backoff_delay_secs(5, 0), 60u);
}

TEST(LearningBackoff, DoublesUpToHalfAnHour) {
  EXPECT_EQ(learning_backoff_secs(1), 30u);
  EXPECT_EQ(learning_backoff_secs(2), 60u);
  EXPECT_EQ(learning_backoff_secs(6), 960u);
  EXPECT_EQ(learning_backoff_secs(7), 1800u);
  EXPECT_EQ(learning_backoff_secs(4000000000u), 1800u);
}

}  // namespace
}  // namespace drel::sync_service
