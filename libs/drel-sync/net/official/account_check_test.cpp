/*
 * Checks how account answers turn into the flags of check_account, using a backend whose answer
 * each test sets directly. The cases cover the 90 % boundary, the account state, and the two ways
 * of having no status: no answer and a failed query.
 */
#include "drel-sync/net/official/account_check.h"

#include <gtest/gtest.h>

#include "backends/memory_backend.h"

namespace drel::sync {
namespace {

class AccountAnswer final : public test::MemoryBackend {
 public:
  // Starts as a successful query without an account, which is what a backend with no account
  // figures gives.
  StorageResult<std::optional<AccountUsage>> answer = std::nullopt;
  StorageResult<std::optional<AccountUsage>> account_usage() override { return answer; }
};

TEST(CheckAccount, NinetyPercentAsksForUrgentCollectionAndAZeroQuotaNever) {
  // The large rows probe the exact boundary: UINT64_MAX less its rounded-down tenth puts used × 10
  // just 5 above quota × 9, and the last row is one byte short of 90 %.
  const struct {
    std::uint64_t used, quota;
    bool urgent;
  } cases[] = {{90, 100, true},
               {89, 100, false},
               {0, 0, false},
               {5, 0, false},
               {150, 100, true},
               {UINT64_MAX, UINT64_MAX, true},
               {UINT64_MAX - UINT64_MAX / 10, UINT64_MAX, true},
               {UINT64_MAX / 10 * 8, UINT64_MAX, false},
               {UINT64_MAX / 10 * 9 - 1, UINT64_MAX / 10 * 10, false}};
  for (const auto& c : cases) {
    AccountAnswer backend;
    backend.answer = AccountUsage{.used = c.used, .quota = c.quota, .state = "active"};
    auto check = check_account(backend, false);
    EXPECT_EQ(check.urgent_gc, c.urgent) << c.used << "/" << c.quota;
    EXPECT_FALSE(check.account_not_active);
  }
}

TEST(CheckAccount, StateOtherThanActiveMeansNotActive) {
  // The empty string counts as not active too.
  for (const char* state : {"read_only", "none", "", "paused"}) {
    AccountAnswer backend;
    backend.answer = AccountUsage{.used = 1, .quota = 100, .state = state};
    EXPECT_TRUE(check_account(backend, false).account_not_active) << state;
  }
}

TEST(CheckAccount, NoStatusKeepsTheEarlierQuotaHitAndReportsTheFailure) {
  AccountAnswer none;
  auto quiet = check_account(none, true);
  EXPECT_FALSE(quiet.account);
  EXPECT_TRUE(quiet.urgent_gc);
  EXPECT_FALSE(quiet.account_not_active);
  EXPECT_FALSE(quiet.failure);

  AccountAnswer failing;
  failing.answer = std::unexpected(StorageError::login_expired());
  auto failed = check_account(failing, false);
  ASSERT_TRUE(failed.failure);
  EXPECT_FALSE(failed.urgent_gc);
  EXPECT_EQ(account_check_failed_text(*failed.failure), "取账号状态失败: 登录已失效，请重新登录");
}

}  // namespace
}  // namespace drel::sync
