// The service's usage task over the vendor service: the account's figures come from the
// service's usage call alone, through the same factory the service uses.
#include <gtest/gtest.h>

#include "drel-sync/net/backend_factory.h"
#include "sync/round/usage_task.h"
#include "test_backends.h"

namespace drel::storage_tests {
namespace {

// Runs one account-only usage job against the shared vendor and checks both the outcome and the
// traffic it caused. A blob is stored first so that the account has usage to report, then the job
// is filled in by hand and run, and its result is read from the event channel. The request log
// finally shows that the figures came from a single usage call.
TEST(VendorUsageTask, AsksTheAccountAndNeverListsTheStore) {
  auto& vendor = shared_vendor();
  const std::string token = vendor.new_account({{"quota", 4096}, {"manage_url", "https://pay.example/"}});
  ASSERT_TRUE(vendor.backend(token)->put("drelinput-sync/v1/blobs/x", utils::as_bytes("12345")));
  // The put above is a request too, so the log has to start afresh here for the count of one below
  // to hold.
  vendor.reset();

  auto [events, received] = utils::make_channel<sync_service::RunnerEvent>();
  // The guard carries the library label, which has to come back unchanged in the outcome.
  sync_service::UsageJob job(sync_service::UsageResultGuard(events, "token-T", std::string("official\nacct")));
  job.settings.backend = ipc::Backend{ipc::OfficialBackend{"acct", "me@example.com"}};
  job.credential = token;
  job.cancel = std::make_shared<std::atomic<bool>>(false);
  job.factory = std::make_shared<const sync_service::BackendFactory>(sync::bind_backend_factory(vendor.base_url()));
  job.account_only = true;
  sync_service::run_usage_task(std::move(job));

  auto got = received.recv_for(std::chrono::seconds(10));
  auto* event = std::get_if<sync_service::RunnerEvent>(&got);
  ASSERT_NE(event, nullptr);
  auto* done = std::get_if<sync_service::UsageDone>(event);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->outcome->library, std::optional<std::string>("official\nacct"));
  auto* account = std::get_if<sync::AccountUsage>(&done->outcome->result);
  ASSERT_NE(account, nullptr);
  // The 5 is the length of the stored "12345"; 4096 and the address are the values given to
  // new_account.
  EXPECT_EQ(*account, (sync::AccountUsage{5, 4096, "active", std::nullopt, std::nullopt, "https://pay.example/"}));
  const auto log = vendor.log();
  ASSERT_EQ(log["requests"].size(), 1u);
  EXPECT_EQ(log["requests"][0]["path"], "/v1/sync/usage");
}

}  // namespace
}  // namespace drel::storage_tests
