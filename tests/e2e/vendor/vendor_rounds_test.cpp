// Two installations of the sync service keep one library in step through real rounds with the
// vendor's sync service as the store: the service's test double at $DREL_SYNC_API, objects in
// its loopback S3 server through transfers it signs, the access token the stored credential.
#include <gtest/gtest.h>

#include "drel-sync/remote/header.h"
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

// Read level of the library's header, as the store holds it (0 when it cannot be read).
std::uint32_t stored_read_level(const std::string& token) {
  auto meta = sync::read_meta(*vendor().backend(token));
  return meta ? meta->read_level : 0;
}

// A new library starts at level 1; the first round asks the vendor's service before it raises
// the header, and the service's refusal or failure leaves the header as it was.
TEST(VendorRounds, TheServiceDecidesFirstWhetherTheFormatLevelMayBeRaised) {
  const struct {
    const char* what;
    Json rule;  // the service's answer to the raise; null: the service's own (accepted)
    std::uint32_t read_level_after;
    const char* logged;
  } cases[] = {
      {"accepted", nullptr, 2, nullptr},
      {"refused",
       {{"status", 409}, {"error", {{"code", "devices_outdated"}, {"message", "有设备需要更新：旧手机"}}}},
       1,
       "暂不升级远端格式：有设备需要更新：旧手机"},
      {"failing",
       {{"status", 503}, {"error", {{"code", "unavailable"}, {"message", "维护中"}}}},
       1,
       "检查远端格式级别失败: "},
  };
  for (const auto& c : cases) {
    const std::string token = vendor().new_account();
    StoreAccess store{Json{{"type", "official"}, {"account_id", "acct-" + token}, {"account", "me@example.com"}},
                      token,
                      {{"DREL_SYNC_API", vendor().base_url()}}};
    SyncDevice a(store, "pc-a");
    a.ok("set_secret", {{"password", token}});
    a.ok("create_key");
    ASSERT_EQ(stored_read_level(token), 1u) << c.what;
    Json rules = Json::array();
    if (!c.rule.is_null()) {
      Json rule = c.rule;
      rule["path"] = "/v1/sync/level";
      rule["token"] = token;
      rules.push_back(rule);
    }
    vendor().script({{"rules", rules}, {"knobs", Json::object()}});
    a.write("notes/plan.txt", "周一\n");
    EXPECT_EQ(a.sync()["phase"], "idle") << c.what << a.core().log();
    vendor().script({{"rules", Json::array()}, {"knobs", Json::object()}});

    EXPECT_EQ(stored_read_level(token), c.read_level_after) << c.what << a.core().log();
    const Json levels = vendor().log(token)["levels"];
    if (c.rule.is_null()) {
      EXPECT_EQ(levels, Json::array({2, 2})) << c.what;
    }
    if (c.logged != nullptr) {
      EXPECT_NE(a.core().log().find(c.logged), std::string::npos) << c.what << a.core().log();
    }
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
