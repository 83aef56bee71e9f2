// A configured device exports its set-up as a link; a second installation inspects the
// link (without, with a wrong and with the right passphrase) and imports it, with nothing
// but the link, against a loopback Apache WebDAV store. Imports that fail, a failing
// secrets save included, leave the device as it was.
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/fake_core.h"
#include "servers/servers.h"
#include "sync_device.h"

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
  return "http://127.0.0.1:" + std::to_string((*apache())->port()) + "/dav/links-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter++);
}

Json webdav_backend(const std::string& url) { return Json{{"type", "webdav"}, {"url", url}, {"user", kCreds.user}}; }

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path settings_toml(SyncDevice& d) { return d.core().state_dir() / "settings.toml"; }
fs::path key_file(SyncDevice& d) { return d.core().root() / "secret-store.key"; }

// A device whose core has given it no storage yet.
const StoreAccess kNoStorage{nullptr, ""};

class LinksOverWebdav : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!apache()) GTEST_SKIP() << apache().error();
    url_ = fresh_library_url();
  }

  // A device with storage, credential and a fresh library whose key it holds.
  void set_up_library(SyncDevice& a) {
    a.ok("set_secret", {{"password", kCreds.password}});
    a.ok("test_connection", {{"create_base", true}});
    a.ok("create_key");
  }
  StoreAccess store() const { return StoreAccess{webdav_backend(url_), kCreds.password}; }

  std::string url_;
};

TEST_F(LinksOverWebdav, SecondDeviceTakesTheWholeSetUpFromOneLink) {
  SyncDevice a(store(), "pc-a");
  EXPECT_EQ(a.run("export_link"), "本机尚未加入加密同步，没有可导出的同步密钥");
  set_up_library(a);
  const Json key = a.run("export_key")["key"];
  a.write("mine.txt", "A 写的\n");
  a.sync();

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

  SyncDevice b(kNoStorage, "pc-b");
  EXPECT_EQ(
      b.run("inspect_link", {{"link", pasted}}),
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
  for (std::size_t i = 20; i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  EXPECT_EQ(b.run("import_link", {{"link", upper}}), "配置文本不完整或已损坏，请重新复制完整内容");
  EXPECT_EQ(b.run("import_link", {{"link", pasted}, {"passphrase", 5}}), "参数 passphrase 须为字符串");
  EXPECT_EQ(b.run("export_key"), "本机尚未加入加密同步，没有可导出的同步密钥");
  EXPECT_FALSE(fs::exists(settings_toml(b)));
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
  EXPECT_EQ(read_file(settings_toml(b)), "enabled = true\nbackend = { type = \"webdav\", url = \"" + url_ +
                                             "\", user = \"" + kCreds.user +
                                             "\" }\ninterval_min = 15\nmode = \"manual\"\ndevice_name = \"pc-b\"\n");
  EXPECT_EQ(b.run("export_key"), (Json{{"key", key}}));
  // B holds the credential and the key, confirmed on the store: it can pass the link on.
  Json again = b.run("export_link");
  ASSERT_TRUE(again.is_object()) << again.dump();
  EXPECT_EQ(again["link"], plain["link"]);

  // With nothing but the link, B joins the library once it says who it is, and syncs.
  EXPECT_EQ(b.run("sync_now"), "请先确认本机身份");
  b.ok("confirm_identity");
  Json synced = b.sync();
  EXPECT_EQ(synced.value("phase", ""), "idle") << synced.dump();
  EXPECT_EQ(b.read("mine.txt"), "A 写的\n");
  b.write("theirs.txt", "B 写的\n");
  b.sync();
  a.sync();
  EXPECT_EQ(a.read("theirs.txt"), "B 写的\n");
}

TEST_F(LinksOverWebdav, FailingSecretsSaveLeavesTheSettingsFileAsItWas) {
  SyncDevice a(store(), "pc-a");
  set_up_library(a);
  const std::string link = a.run("export_link")["link"];

  // No file before: none after. A key file others may read is refused by every save.
  SyncDevice c(kNoStorage, "pc-c");
  {
    std::ofstream(key_file(c), std::ios::binary) << std::string(32, 'k');
    ::chmod(key_file(c).c_str(), 0644);
  }
  Json refused = c.run("import_link", {{"link", link}});
  ASSERT_TRUE(refused.is_string()) << refused.dump();
  EXPECT_NE(refused.get<std::string>().find("DPAPI"), std::string::npos) << refused;
  EXPECT_FALSE(fs::exists(settings_toml(c)));
  EXPECT_EQ(c.run("export_key"), "本机尚未加入加密同步，没有可导出的同步密钥");

  // A file before: the same bytes after, though the new one would differ (another name).
  SyncDevice b(kNoStorage, "pc-b");
  ASSERT_TRUE(b.run("import_link", {{"link", link}}).is_object());
  const auto before = read_file(settings_toml(b));
  ASSERT_TRUE(before);
  b.core().send_settings(
      Json{{"enabled", true}, {"mode", "manual"}, {"device_name", "renamed"}, {"backend", webdav_backend(url_)}});
  ::chmod(key_file(b).c_str(), 0640);
  refused = b.run("import_link", {{"link", link}});
  ASSERT_TRUE(refused.is_string()) << refused.dump();
  EXPECT_EQ(read_file(settings_toml(b)), before);
  ::chmod(key_file(b).c_str(), 0600);
  ASSERT_TRUE(b.run("import_link", {{"link", link}}).is_object());
  EXPECT_NE(read_file(settings_toml(b))->find("device_name = \"renamed\""), std::string::npos);
}

}  // namespace
}  // namespace drel::test
