// Two installations of the sync service set up one library in a vendor-service account
// through the core's commands, the service reached at $DREL_SYNC_API (the test double, whose
// signed transfers go to its loopback S3 server). The access token is the stored storage
// credential; it never shows up in a frame or in the log, and neither does a signed URL.
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/service_device.h"
#include "vendor/vendor_control.h"

namespace drel::test {
namespace {

namespace fs = std::filesystem;

test_vendor::VendorService& vendor() {
  static auto started = test_vendor::VendorService::start();
  if (!started) {
    ADD_FAILURE() << started.error();
    std::abort();
  }
  return **started;
}

Json official_settings(const std::string& device_name) {
  return Json{{"enabled", true},
              {"mode", "manual"},
              {"device_name", device_name},
              {"skip_cert_verify", true},  // never applies to the vendor service
              {"backend", {{"type", "official"}, {"account_id", "acct-42"}, {"account", "me@example.com"}}}};
}

// One installation of the service pointed at the test double.
class Device {
 public:
  explicit Device(const std::string& name) : service_(name, options()) {
    std::ofstream(service_.user_dir() / "default.custom.yaml") << "patch: {}\n";
    started_ = service_.hello(official_settings(name)).has_value();
  }

  bool started() const { return started_; }
  FakeCore& core() { return service_.core(); }

  // The reply's "result", or its "error" text as a JSON string.
  Json run(std::string_view op, const Json& args = nullptr) { return service_.outcome(op, args); }

  // The last status frame that reports the vendor account, if any.
  std::optional<Json> official_status() const {
    std::optional<Json> last;
    for (const Json& frame : service_.core().frames()) {
      if (frame["type"] == "status" && frame.contains("official")) last = frame["official"];
    }
    return last;
  }

  // Every frame the service sent, and its log, as one text.
  std::string everything_shown() const {
    std::string all = service_.core().log();
    for (const Json& frame : service_.core().frames()) all += frame.dump() + "\n";
    return all;
  }

 private:
  static FakeCoreOptions options() {
    FakeCoreOptions o;
    o.env["DREL_SYNC_API"] = vendor().base_url() + "/";
    o.unset_env.clear();
    return o;
  }

  ServiceDevice service_;
  bool started_ = false;
};

TEST(VendorCommands, TwoDevicesJoinOneLibraryInTheAccount) {
  const std::string token = vendor().new_account({{"quota", 1 << 20}, {"manage_url", "https://pay.example/"}});
  Device a("pc-a");
  ASSERT_TRUE(a.started());
  EXPECT_EQ(a.run("set_secret", {{"password", token}}), (Json{{"ok", true}}));
  EXPECT_EQ(a.run("test_connection"), (Json{{"ok", true}, {"remote_initialized", false}, {"joined", false}}));
  auto account = a.official_status();
  ASSERT_TRUE(account) << a.everything_shown();
  EXPECT_EQ((*account)["account"], "me@example.com");
  EXPECT_EQ((*account)["quota"], 1 << 20);
  EXPECT_EQ((*account)["state"], "active");
  EXPECT_EQ((*account)["manage_url"], "https://pay.example/");

  Json created = a.run("create_key");
  ASSERT_TRUE(created.is_object() && created["key"].is_string()) << created.dump();
  const std::string key = created["key"];
  EXPECT_EQ(a.run("test_connection"), (Json{{"ok", true}, {"remote_initialized", true}, {"joined", true}}));
  EXPECT_GT(a.official_status().value()["used"].get<std::uint64_t>(), 0u);  // the header now takes room

  Device b("pc-b");
  ASSERT_TRUE(b.started());
  b.run("set_secret", {{"password", token}});
  EXPECT_EQ(b.run("test_connection"), (Json{{"ok", true}, {"remote_initialized", true}, {"joined", false}}));
  EXPECT_EQ(b.run("import_key", {{"key", key}}), (Json{{"ok", true}}));
  EXPECT_EQ(b.run("confirm_identity"), (Json{{"ok", true}, {"device", "pc-b"}, {"group", "pc-b"}}));

  Json listed = a.run("list_devices");
  ASSERT_TRUE(listed.is_object()) << listed.dump();
  ASSERT_EQ(listed["devices"].size(), 2u) << listed.dump();
  EXPECT_EQ(listed["devices"][0]["id"], "pc-a");
  EXPECT_EQ(listed["devices"][1]["id"], "pc-b");

  const auto log = vendor().log();
  EXPECT_TRUE(log["violations"].empty()) << log["violations"].dump(1);
  for (Device* device : {&a, &b}) {
    const std::string shown = device->everything_shown();
    EXPECT_EQ(shown.find(token), std::string::npos);
    EXPECT_EQ(shown.find("X-Amz-"), std::string::npos);
    EXPECT_EQ(shown.find(":" + std::to_string(vendor().s3_port())), std::string::npos);
  }
}

TEST(VendorCommands, AnExpiredLoginIsReportedWithoutTheToken) {
  const std::string stale = "tok-stale-Zq7-not-registered";
  Device a("pc-a");
  ASSERT_TRUE(a.started());
  a.run("set_secret", {{"password", stale}});
  EXPECT_EQ(a.run("test_connection"), "登录已失效，请重新登录");
  EXPECT_EQ(a.run("create_key"), "登录已失效，请重新登录");
  EXPECT_EQ(a.everything_shown().find(stale), std::string::npos);
}

TEST(VendorCommands, AnAccountNotYetOpenedCannotHoldALibrary) {
  const std::string token = vendor().new_account({{"state", "none"}, {"quota", 0}});
  Device a("pc-a");
  ASSERT_TRUE(a.started());
  a.run("set_secret", {{"password", token}});
  EXPECT_EQ(a.run("test_connection"), "尚未开通官方同步，请到账号中心查看");
  EXPECT_EQ(a.run("create_key"), "尚未开通官方同步，请到账号中心查看");
}

// Listing pages the service was asked for so far.
std::size_t list_requests() {
  const Json log = vendor().log();
  std::size_t count = 0;
  for (const Json& request : log["requests"]) count += request["path"] == "/v1/sync/list" ? 1 : 0;
  return count;
}

// A store that answers every page slowly, empty, with a fresh cursor keeps test_connection
// listing for minutes; turning sync off, clear_config and shutdown must not wait for it: the
// request in flight ends and the command answers.
TEST(VendorCommands, TurningSyncOffClearConfigAndShutdownStopAListingThatNeverEnds) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    std::function<void(Device&)> stop;
  };
  const std::vector<Case> cases = {
      {"sync off",
       [](Device& d) {
         Json settings = official_settings("pc-a");
         settings["enabled"] = false;
         d.core().send_settings(settings);
       }},
      {"clear_config",
       [](Device& d) {
         d.core().send_command(1002, "clear_config", {{"confirm", true}});
       }},
      {"shutdown", [](Device& d) { d.core().send_shutdown(); }},
  };
  for (const Case& c : cases) {
    const std::string token = vendor().new_account();
    Device a("pc-a");
    ASSERT_TRUE(a.started()) << c.name;
    a.run("set_secret", {{"password", token}});
    vendor().script({{"rules", Json::array()}, {"knobs", {{"endless_list", true}, {"list_delay_ms", 1500}}}});
    const std::size_t listed_before = list_requests();
    a.core().send_command(1001, "test_connection");
    for (int i = 0; i < 200 && list_requests() == listed_before; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_GT(list_requests(), listed_before) << c.name;
    c.stop(a);
    // Generous bounds: the listing alone would take minutes.
    const auto stopped = a.core().reply_to(1001, 20s);
    ASSERT_TRUE(stopped) << c.name << "\n" << a.everything_shown();
    EXPECT_TRUE(stopped->contains("error")) << c.name << " " << stopped->dump();
    if (c.name == "clear_config") {
      const auto cleared = a.core().reply_to(1002, 20s);
      ASSERT_TRUE(cleared) << a.everything_shown();
      EXPECT_EQ((*cleared)["result"], (Json{{"ok", true}})) << cleared->dump();
    }
    if (c.name == "shutdown") {
      EXPECT_EQ(a.core().wait_exit(20s), 0);
    }
    vendor().script({{"rules", Json::array()}, {"knobs", Json::object()}});
  }
}

}  // namespace
}  // namespace drel::test
