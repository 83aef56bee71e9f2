// A configured device exports its set-up as a link; a second installation inspects the
// link (without, with a wrong and with the right passphrase) and imports it, with nothing
// but the link, against a loopback Apache WebDAV store. Imports that fail, a failing
// secrets save included, leave the device as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "core/fake_core.h"
#include "servers/servers.h"

namespace drel::test {
namespace {

namespace fs = std::filesystem;
const test_servers::Credentials kCreds;

test_servers::Started& apache() {
  static test_servers::Started server = test_servers::start_apache_webdav(kCreds);
  return server;
}

std::string fresh_library_url() {
  static std::atomic<int> counter{0};
  return "http://127.0.0.1:" + std::to_string((*apache())->port()) + "/dav/links-" + std::to_string(::getpid()) +
         "-" + std::to_string(counter++);
}

Json webdav_backend(const std::string& url) { return Json{{"type", "webdav"}, {"url", url}, {"user", kCreds.user}}; }

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One installation; manual mode so that no round starts unless asked for.
class Device {
 public:
  explicit Device(Json settings) {
    fs::create_directories(core_.user_dir());
    settings["mode"] = "manual";
    core_.send_hello(settings);
    started_ = core_.next_of_type("status").has_value();
  }
  ~Device() {
    core_.send_shutdown();
    core_.wait_exit();
  }
  bool started() const { return started_; }
  FakeCore& core() { return core_; }
  fs::path settings_toml() const { return core_.state_dir() / "settings.toml"; }
  fs::path key_file() const { return core_.root() / "secret-store.key"; }

  // The reply's "result", or its "error" text as a JSON string.
  Json run(std::string_view op, const Json& args = nullptr) {
    const std::uint64_t id = next_id_++;
    core_.send_command(id, op, args);
    auto reply = core_.reply_to(id, std::chrono::seconds(60));
    if (!reply) return Json("no reply");
    if (reply->contains("error")) return (*reply)["error"];
    return (*reply)["result"];
  }

 private:
  FakeCore core_;
  bool started_ = false;
  std::uint64_t next_id_ = 1;
};

class LinksOverWebdav : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!apache()) GTEST_SKIP() << apache().error();
    url_ = fresh_library_url();
  }

  // A device with storage, credential and a fresh library whose key it holds.
  void set_up_library(Device& a) {
    ASSERT_EQ(a.run("set_secret", {{"password", kCreds.password}}), (Json{{"ok", true}}));
    ASSERT_TRUE(a.run("test_connection", {{"create_base", true}}).is_object());
    ASSERT_TRUE(a.run("create_key").is_object());
  }

  std::string url_;
};

const Json kNoStorage = Json{{"enabled", false}, {"device_name", "pc-b"}};

TEST_F(LinksOverWebdav, SecondDeviceTakesTheWholeSetUpFromOneLink) {
  Device a(Json{{"enabled", true}, {"device_name", "pc-a"}, {"backend", webdav_backend(url_)}});
  ASSERT_TRUE(a.started());
  EXPECT_EQ(a.run("export_link"), "本机尚未加入加密同步，没有可导出的同步密钥");
  set_up_library(a);
  const Json key = a.run("export_key")["key"];

  EXPECT_EQ(a.run("export_link", {{"passphrase", "short"}}), "口令至少 8 个字符");
  Json plain = a.run("export_link", {{"passphrase", "   "}});
  ASSERT_TRUE(plain.is_object()) << plain.dump();
  EXPECT_EQ(plain["encrypted"], false);
  Json sealed = a.run("export_link", {{"passphrase", "open sesame, B"}});
  ASSERT_TRUE(sealed.is_object()) << sealed.dump();
  EXPECT_EQ(sealed["encrypted"], true);
  // As a chat program might hand it over: inside a sentence, wrapped, with a full stop.
  const std::string link = sealed["link"];
  const std::string pasted = "配置在这里：\n" + link.substr(0, 40) + "\r\n" + link.substr(40) + "。谢谢";

  Device b(kNoStorage);
  ASSERT_TRUE(b.started());
  EXPECT_EQ(b.run("inspect_link", {{"link", pasted}}),
            (Json{{"error_code", "need_passphrase"}, {"error", "这段配置文本设了口令，请输入口令"}, {"encrypted", true}}));
  EXPECT_EQ(b.run("inspect_link", {{"link", pasted}, {"passphrase", "open sesame, C"}}),
            (Json{{"error_code", "bad_passphrase"}, {"error", "口令不对"}, {"encrypted", true}}));
  EXPECT_EQ(b.run("inspect_link", {{"link", pasted}, {"passphrase", " open sesame, B "}}),
            (Json{{"encrypted", true}, {"backend", webdav_backend(url_)}, {"skip_cert_verify", false}}));
  EXPECT_EQ(b.run("inspect_link", {{"link", "nothing here"}}),
            (Json{{"error_code", "broken"}, {"error", "配置文本不完整或已损坏，请重新复制完整内容"}}));

  // Bad input changes nothing.
  EXPECT_EQ(b.run("import_link", {{"link", pasted}, {"passphrase", "\u3000 "}}), "这段配置文本设了口令，请输入口令");
  EXPECT_EQ(b.run("import_link", {{"link", pasted}, {"passphrase", "open sesame, C"}}), "口令不对");
  std::string upper = plain["link"];
  for (std::size_t i = 20; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  EXPECT_EQ(b.run("import_link", {{"link", upper}}), "配置文本不完整或已损坏，请重新复制完整内容");
  EXPECT_EQ(b.run("import_link", {{"link", pasted}, {"passphrase", 5}}), "参数 passphrase 须为字符串");
  EXPECT_EQ(b.run("export_key"), "本机尚未加入加密同步，没有可导出的同步密钥");
  EXPECT_FALSE(fs::exists(b.settings_toml()));
  EXPECT_FALSE(fs::exists(b.core().state_dir() / "secrets.bin"));

  Json imported = b.run("import_link", {{"link", pasted}, {"passphrase", "open sesame, B"}});
  EXPECT_EQ(imported, (Json{{"ok", true},
                            {"settings",
                             {{"enabled", true},
                              {"backend", webdav_backend(url_)},
                              {"interval_min", 15},
                              {"mode", "manual"},
                              {"device_name", "pc-b"}}}}));
  EXPECT_TRUE(b.core().wait_log("已从配置文本导入同步配置"));
  EXPECT_EQ(read_file(b.settings_toml()),
            "enabled = true\nbackend = { type = \"webdav\", url = \"" + url_ + "\", user = \"" + kCreds.user +
                "\" }\ninterval_min = 15\nmode = \"manual\"\ndevice_name = \"pc-b\"\n");
  EXPECT_EQ(b.run("export_key"), (Json{{"key", key}}));
  // B holds the credential and the key, confirmed on the store: it can pass the link on.
  Json again = b.run("export_link");
  ASSERT_TRUE(again.is_object()) << again.dump();
  EXPECT_EQ(again["link"], plain["link"]);
}

TEST_F(LinksOverWebdav, FailingSecretsSaveLeavesTheSettingsFileAsItWas) {
  Device a(Json{{"enabled", true}, {"device_name", "pc-a"}, {"backend", webdav_backend(url_)}});
  ASSERT_TRUE(a.started());
  set_up_library(a);
  const std::string link = a.run("export_link")["link"];

  // No file before: none after. A key file others may read is refused by every save.
  Device c(kNoStorage);
  ASSERT_TRUE(c.started());
  {
    std::ofstream(c.key_file(), std::ios::binary) << std::string(32, 'k');
    ::chmod(c.key_file().c_str(), 0644);
  }
  Json refused = c.run("import_link", {{"link", link}});
  ASSERT_TRUE(refused.is_string()) << refused.dump();
  EXPECT_NE(refused.get<std::string>().find("DPAPI"), std::string::npos) << refused;
  EXPECT_FALSE(fs::exists(c.settings_toml()));
  EXPECT_EQ(c.run("export_key"), "本机尚未加入加密同步，没有可导出的同步密钥");

  // A file before: the same bytes after, though the new one would differ (another name).
  Device b(kNoStorage);
  ASSERT_TRUE(b.started());
  ASSERT_TRUE(b.run("import_link", {{"link", link}}).is_object());
  const auto before = read_file(b.settings_toml());
  ASSERT_TRUE(before);
  b.core().send_settings(Json{{"enabled", true}, {"mode", "manual"}, {"device_name", "renamed"},
                              {"backend", webdav_backend(url_)}});
  ::chmod(b.key_file().c_str(), 0640);
  refused = b.run("import_link", {{"link", link}});
  ASSERT_TRUE(refused.is_string()) << refused.dump();
  EXPECT_EQ(read_file(b.settings_toml()), before);
  ::chmod(b.key_file().c_str(), 0600);
  ASSERT_TRUE(b.run("import_link", {{"link", link}}).is_object());
  EXPECT_NE(read_file(b.settings_toml())->find("device_name = \"renamed\""), std::string::npos);
}

}  // namespace
}  // namespace drel::test
