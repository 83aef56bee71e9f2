// Two installations of the sync service keep one library in step through real rounds with the
// vendor's sync service as the store: the service's test double at $DREL_SYNC_API, objects in
// its loopback S3 server through transfers it signs, the access token the stored credential.
#include <gtest/gtest.h>

#include "sync_device.h"
#include "vendor/vendor_control.h"

namespace drel::test {
namespace {

test_vendor::VendorService& vendor();

Json last_round(const Json& status) { return status.value("last_round", Json()); }

TEST(VendorRounds, EditsOnEachSideReachTheOtherThroughSignedTransfers) {
  const std::string token = vendor().new_account();
  StoreAccess store{Json{{"type", "official"}, {"account_id", "acct-7"}, {"account", "me@example.com"}},
                    token,
                    {{"DREL_SYNC_API", vendor().base_url()}}};
  SyncDevice a(store, "pc-a");
  SyncDevice b(store, "pc-b");
  a.ok("set_secret", {{"password", token}});
  EXPECT_EQ(a.ok("test_connection")["ok"], true);
  const std::string key = a.ok("create_key")["key"];
  b.ok("set_secret", {{"password", token}});
  b.ok("import_key", {{"key", key}});
  b.ok("confirm_identity");

  a.write("default.custom.yaml", "patch:\n  menu/page_size: 7\n");
  a.write("notes/plan.txt", "周一\n");
  Json done = a.sync();
  EXPECT_EQ(done["phase"], "idle") << a.core().log();
  EXPECT_EQ(last_round(done)["uploaded"], 2) << a.core().log();
  ASSERT_TRUE(done.contains("official")) << done.dump();
  EXPECT_GT(done["official"]["used"].get<std::uint64_t>(), 0u);

  done = b.sync();
  EXPECT_EQ(last_round(done)["downloaded"], 2) << b.core().log();
  EXPECT_EQ(b.read("default.custom.yaml"), "patch:\n  menu/page_size: 7\n");
  EXPECT_EQ(b.read("notes/plan.txt"), "周一\n");

  b.write("notes/plan.txt", "周一\n周二\n");
  b.remove("default.custom.yaml");
  EXPECT_EQ(last_round(b.sync())["uploaded"], 1) << b.core().log();
  done = a.sync();
  EXPECT_EQ(last_round(done)["downloaded"], 1) << a.core().log();
  EXPECT_EQ(a.read("notes/plan.txt"), "周一\n周二\n");
  EXPECT_EQ(a.read("default.custom.yaml"), std::nullopt);

  // The transfers were signed in batches and the service saw only well-formed requests.
  const auto log = vendor().log();
  EXPECT_TRUE(log["violations"].empty()) << log["violations"].dump(1);
  int signing = 0;
  for (const auto& request : log["requests"]) signing += request["path"] == "/v1/sync/sign" ? 1 : 0;
  EXPECT_GT(signing, 0);
  for (SyncDevice* device : {&a, &b}) {
    std::string shown = device->core().log();
    for (const Json& frame : device->core().frames()) shown += frame.dump();
    EXPECT_EQ(shown.find(token), std::string::npos);
    EXPECT_EQ(shown.find("X-Amz-"), std::string::npos);
  }
}

test_vendor::VendorService& vendor() {
  static auto started = test_vendor::VendorService::start();
  if (!started) {
    ADD_FAILURE() << started.error();
    std::abort();
  }
  return **started;
}

}  // namespace
}  // namespace drel::test
