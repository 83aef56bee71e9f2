/*
 * Runs the retry rules on states built by hand, with the time passed in as 1000. A table covers
 * the error kinds, one test covers the limits of delay and count, and the last covers what a
 * success clears. The expectations read the state directly, so they also pin the fields that must
 * stay unchanged.
 */
#include "sync/schedule/retry_rules.h"

#include <limits>

#include <gtest/gtest.h>

namespace drel::sync_service {
namespace {

using sync::StorageError;
using sync::SyncError;

// How each kind of engine failure changes the retry state, at now = 1000 with a 15-minute
// interval after two earlier failures.
TEST(EngineFailure, EachKindWaitsHaltsOrWaitsForAnUpdate) {
  struct Case {
    SyncError error;
    std::uint32_t failures;
    std::uint64_t next_at;
    bool halted;
    bool quota_hit;
  };
  // The third failure waits 30 × 4 = 120 seconds, while a quota error waits 1800 even though the
  // interval is 900. Halting errors are counted but leave the retry time at 0, and the last three
  // rows keep the count at 2.
  const std::vector<Case> cases = {
      {SyncError::from(StorageError::transient("t")), 3, 1000 + 120, false, false},
      {SyncError::local("disk"), 3, 1000 + 120, false, false},
      {SyncError::from(StorageError::quota(false)), 3, 1000 + 1800, false, true},
      {SyncError::from(StorageError::quota(true)), 3, 1000 + 1800, false, false},
      {SyncError::from(StorageError::auth("a")), 3, 0, true, false},
      {SyncError::from(StorageError::not_found("n")), 3, 0, true, false},
      {SyncError::from(StorageError::fatal("f")), 3, 0, true, false},
      {SyncError::from(sync::CryptoError::wrong_key()), 3, 0, true, false},
      {SyncError::not_initialized(), 3, 0, true, false},
      {SyncError::halted("检测到大批量删除"), 3, 0, true, false},
      {SyncError::device_id_in_use("pc"), 3, 0, true, false},
      {SyncError::message("newer"), 2, 0, false, false},
      {SyncError::from(StorageError::message("newer")), 2, 0, false, false},
      {SyncError::from(sync::CryptoError::newer_version()), 2, 0, false, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A new state per row keeps a halt or quota mark from carrying over into the next.
    SyncState state;
    state.retry.failures = 2;
    record_engine_failure(state, cases[i].error, 1000, 15);
    EXPECT_EQ(state.retry.failures, cases[i].failures) << i;
    EXPECT_EQ(state.retry.next_at, cases[i].next_at) << i;
    EXPECT_EQ(state.retry.halted.has_value(), cases[i].halted) << i;
    EXPECT_EQ(state.quota_hit, cases[i].quota_hit) << i;
    EXPECT_EQ(state.retry.last_error, sync::log_text(cases[i].error)) << i;
  }
}

TEST(EngineFailure, BackoffNeverPassesTheIntervalAndCountSaturates) {
  SyncState state;
  state.retry.failures = 9;
  // This is the tenth failure: 30 × 512 = 15360 seconds, cut to the 300 of a 5-minute interval.
  record_engine_failure(state, SyncError::from(StorageError::transient("t")), 1000, 5);
  EXPECT_EQ(state.retry.next_at, 1000u + 300);

  state.retry.failures = std::numeric_limits<std::uint32_t>::max();
  // With an hour's interval the 1800 ceiling is the lower one, and the count stays at its maximum
  // instead of wrapping to 0.
  record_engine_failure(state, SyncError::from(StorageError::transient("t")), 1000, 60);
  EXPECT_EQ(state.retry.failures, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(state.retry.next_at, 1000u + 1800);
}

TEST(EngineSuccess, ClearsTheRetryStateAndTheFullMarkOnlyWhenItCouldPublish) {
  SyncState state;
  // All four retry fields start out set, so the comparison with a default RetryState shows that
  // none is left behind.
  state.retry = {4, 99, Halt::error("halt"), "err"};
  state.quota_hit = true;
  sync::RoundOptions options;
  sync::RoundOutcome receive_only;
  receive_only.note = "只能接收";
  record_engine_success(state, options, receive_only);
  EXPECT_EQ(state.retry, RetryState{});
  EXPECT_TRUE(state.quota_hit);

  // The outcome now has no note, so the inactive account alone must keep the mark.
  options.account_not_active = true;
  record_engine_success(state, options, {});
  EXPECT_TRUE(state.quota_hit);

  options.account_not_active = false;
  record_engine_success(state, options, {});
  EXPECT_FALSE(state.quota_hit);
}

}  // namespace
}  // namespace drel::sync_service
