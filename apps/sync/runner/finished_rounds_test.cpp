#include "sync/runner/finished_rounds.h"

#include <gtest/gtest.h>

namespace drel::sync_service {
namespace {

// Each recorded round counts once and replaces the last one shown, whatever its outcome.
TEST(FinishedRounds, EachRoundCountsAndTheLastIsShown) {
  FinishedRounds rounds;
  EXPECT_TRUE(no_round_finished(rounds));
  EXPECT_FALSE(rounds.last);
  const ipc::LastRound failed{.ok = false, .error = "坏了", .forced = true};
  const ipc::LastRound ran{.ok = true, .downloaded = 2, .uploaded = 1, .conflicts = 1};
  record_finished_round(rounds, failed);
  EXPECT_FALSE(no_round_finished(rounds));
  EXPECT_EQ(rounds.count, 1u);
  EXPECT_EQ(rounds.last, failed);
  record_finished_round(rounds, ran);
  EXPECT_EQ(rounds.count, 2u);
  EXPECT_EQ(rounds.last, ran);
}

}  // namespace
}  // namespace drel::sync_service
