// Two installations of the sync service set up one library on a loopback Apache WebDAV
// store (and once on the S3 server) through the core's commands: storage test, key
// creation and import, identity, roster and removal, credentials, reset; and bad input
// that must change nothing.
#include <atomic>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "command_device.h"
#include "core/fake_core.h"
#include "drel-sync/crypto/key_text.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/net/backend_factory.h"
#include "servers/servers.h"

namespace drel::test {
namespace {

TEST_F(CommandsOverWebdav, TwoDevicesJoinOneLibrary) {
  Device a(webdav_backend(url_), "pc-a");
  ASSERT_TRUE(a.started());

  // The storage: missing folder, then created; nothing stored yet.
  EXPECT_EQ(a.run("test_connection"), "尚未保存存储凭据（密码或访问密钥）");
  // run() hands back a failed command's error text as a JSON string, so comparing it with plain
  // text asserts the failure. ok() records a test failure unless the reply is an object.
  EXPECT_EQ(a.ok("set_secret", {{"password", kCreds.password}}), (Json{{"ok", true}}));
  // With a credential saved the test gets as far as the folder, which is missing because
  // fresh_library_url() only makes up a name.
  EXPECT_EQ(a.run("test_connection"), "存储目录不存在：" + url_);
  EXPECT_EQ(a.ok("test_connection", {{"create_base", true}}),
            (Json{{"ok", true}, {"remote_initialized", false}, {"joined", false}}));
  EXPECT_TRUE(a.core().wait_log("已创建存储目录：" + url_));

  // A creates the library.
  Json created = a.ok("create_key");
  // Stops the test here if there is no key, as the conversion to std::string below needs a JSON
  // string.
  ASSERT_TRUE(created["key"].is_string());
  const std::string key = created["key"];
  EXPECT_EQ(a.ok("export_key"), (Json{{"key", key}}));
  // remote_initialized describes the store and joined describes this installation. B gets true and
  // false for the same store further down, before it has the key.
  EXPECT_EQ(a.ok("test_connection"), (Json{{"ok", true}, {"remote_initialized", true}, {"joined", true}}));
  // create_key must not replace a library that is already there, since records sealed under the
  // first key would no longer open.
  EXPECT_EQ(a.run("create_key"), "远端已有同步库，请粘贴同步密钥加入");
  EXPECT_EQ(a.ok("export_key"), (Json{{"key", key}}));  // the second attempt changed nothing

  // B joins: wrong key first, then the right one as a user might type it.
  Device b(webdav_backend(url_), "pc-b");
  ASSERT_TRUE(b.started());
  b.ok("set_secret", {{"password", kCreds.password}});
  EXPECT_EQ(b.ok("test_connection"), (Json{{"ok", true}, {"remote_initialized", true}, {"joined", false}}));
  // Changes the first character only, and surely: a leading 'a' becomes 'b', anything else becomes
  // 'a'. The length stays the same, so the refusal is not about a key cut short.
  std::string wrong = key;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(b.run("import_key", {{"key", wrong}}), "同步密钥不对");
  // The refused import must leave nothing behind; B still has no key to export.
  EXPECT_EQ(b.run("export_key"), "本机尚未加入加密同步，没有可导出的同步密钥");
  // Upper case, spaces for hyphens and a space at either end: "ab-cd" would be sent as " AB CD ".
  // The export below must still give the key in A's spelling. The cast to unsigned char is needed
  // because std::toupper is undefined for negative char values.
  std::string typed;
  for (char c : key) typed += c == '-' ? ' ' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(b.ok("import_key", {{"key", " " + typed + " "}}), (Json{{"ok", true}}));
  EXPECT_EQ(b.ok("export_key"), (Json{{"key", key}}));

  // B must say who it is before it syncs.
  EXPECT_EQ(b.run("sync_now"), "请先确认本机身份");
  EXPECT_EQ(b.ok("confirm_identity"), (Json{{"ok", true}, {"device", "pc-b"}, {"group", "pc-b"}}));
  // Confirming again gives the same answer, so a repeated command does not make B a second device.
  EXPECT_EQ(b.ok("confirm_identity"), (Json{{"ok", true}, {"device", "pc-b"}, {"group", "pc-b"}}));

  // Both records are in the roster, each side seeing itself.
  Json listed = a.ok("list_devices");
  // The checks below index both entries, so a list of another size has to end the test here.
  ASSERT_EQ(listed["devices"].size(), 2u) << listed.dump();
  EXPECT_EQ(listed["devices"][0]["id"], "pc-a");
  EXPECT_EQ(listed["devices"][0]["is_self"], true);
  // An installation may not remove itself; the bad-input test checks that the command refuses this
  // as well.
  EXPECT_EQ(listed["devices"][0]["removable"], false);
  EXPECT_EQ(listed["devices"][0]["name"], "pc-a");
  EXPECT_EQ(listed["devices"][0]["platform"], "windows");
  EXPECT_EQ(listed["devices"][0]["outdated"], false);
  EXPECT_EQ(listed["devices"][1]["id"], "pc-b");
  EXPECT_EQ(listed["devices"][1]["is_self"], false);
  EXPECT_EQ(listed["devices"][1]["removable"], true);
  EXPECT_EQ(listed["devices"][1]["readable"], true);
  // pc-b is second in its own list too, so the order does not depend on who asks.
  EXPECT_EQ(b.ok("list_devices")["devices"][1]["is_self"], true);

  // A removes B.
  Json removed = a.ok("remove_device", {{"dev", "pc-b"}, {"confirm", true}});
  EXPECT_EQ(removed["ok"], true);
  // Only a lower bound is checked, because the count covers what was stored for B and not the
  // device as one item. An unknown device gives 0, as the next test shows.
  EXPECT_GE(removed["removed"].get<int>(), 1);
  EXPECT_TRUE(a.core().wait_log("已移除设备 pc-b（"));
  EXPECT_EQ(a.device_ids(), (std::vector<std::string>{"pc-a"}));

  // The Device constructor wrote this file. Setting up, joining and removing must leave it as it
  // was on both sides.
  EXPECT_EQ(a.user_file(), "patch: {}\n");
  EXPECT_EQ(b.user_file(), "patch: {}\n");
}

TEST_F(CommandsOverWebdav, BadInputGetsItsTextAndChangesNothing) {
  Device a(webdav_backend(url_), "pc-a");
  ASSERT_TRUE(a.started());
  a.ok("set_secret", {{"password", kCreds.password}});
  a.ok("test_connection", {{"create_base", true}});
  const std::string key = a.ok("create_key")["key"];
  // A separate client on the same address, so the test can read and plant objects without going
  // through the service.
  auto store = direct_store(url_);
  const auto header = store->get(sync::meta_key());
  // The first condition covers a read that failed, the second an object that is not there. Without
  // both, the comparison at the end could match two equal failures.
  ASSERT_TRUE(header && *header);

  // args is the whole argument value and need not be an object: some cases pass a bare string or
  // an array.
  struct Case {
    std::string op;
    Json args;
    std::string error;
  };
  // All cases run in turn on one device, so a command that wrongly took effect would show in the
  // checks after the loop. confirm counts only as the boolean true; the string "true" and the
  // number 1 are refused. The right key inside an array is refused too. "PC-A" fails as a
  // malformed id and "pc-a" as the device itself, so a change of case does not get round the self
  // check.
  for (const Case& c : std::vector<Case>{
           {"set_secret", Json::object(), "缺少参数 password（字符串；null 表示清除）"},
           {"set_secret", {{"password", 5}}, "缺少参数 password（字符串；null 表示清除）"},
           {"set_secret", Json("x"), "缺少参数 password（字符串；null 表示清除）"},
           {"import_key", {{"key", 5}}, "同步密钥不对"},
           {"import_key", {{"key", "hello"}}, "同步密钥不对"},
           {"import_key", Json::array({key}), "同步密钥不对"},
           {"remove_device", {{"dev", "pc-b"}}, "移除设备须明确确认（confirm=true）"},
           {"remove_device", {{"dev", "pc-b"}, {"confirm", "true"}}, "移除设备须明确确认（confirm=true）"},
           {"remove_device", {{"dev", 5}, {"confirm", true}}, "缺少参数 dev"},
           {"remove_device", {{"dev", ""}, {"confirm", true}}, "缺少参数 dev"},
           {"remove_device", {{"dev", "pc-a"}, {"confirm", true}}, "不能移除本机"},
           {"remove_device", {{"dev", "../pc-a"}, {"confirm", true}}, "本地文件处理失败：非法设备号: ../pc-a"},
           {"remove_device", {{"dev", "PC-A"}, {"confirm", true}}, "本地文件处理失败：非法设备号: PC-A"},
           {"reset_remote", Json::object(), "重置远端会清空其中全部同步数据，须明确确认（confirm=true）"},
           {"reset_remote", {{"confirm", 1}}, "重置远端会清空其中全部同步数据，须明确确认（confirm=true）"},
           {"confirm_mass_delete", Json("x"), "当前没有等待确认的大批量删除"},
       }) {
    EXPECT_EQ(a.run(c.op, c.args), c.error) << c.op << " " << c.args.dump();
  }
  // An unknown device has nothing to remove.
  EXPECT_EQ(a.ok("remove_device", {{"dev", "nobody"}, {"confirm", true}}), (Json{{"ok", true}, {"removed", 0}}));

  // A record that does not open under this library's key is listed as unreadable.
  ASSERT_TRUE(store->put(sync::device_info_key("stranger"), utils::to_bytes("not a sealed record")));
  Json listed = a.ok("list_devices");
  ASSERT_EQ(listed["devices"].size(), 2u) << listed.dump();
  // The whole entry is compared, so a new field in the reply must be added here. What would come
  // from the sealed record is empty or zero, while the id is still known from the object's key.
  // removable stays true, so such a record can be cleared away.
  EXPECT_EQ(listed["devices"][1], (Json{{"id", "stranger"},
                                        {"name", ""},
                                        {"platform", ""},
                                        {"app_version", ""},
                                        {"caps", Json::array()},
                                        {"last_seen", 0},
                                        {"is_self", false},
                                        {"removable", true},
                                        {"readable", false},
                                        {"group", ""},
                                        {"group_name", ""}}));

  // Nothing above changed the key, the store's header or a local file; the service runs on.
  EXPECT_EQ(a.ok("export_key"), (Json{{"key", key}}));
  EXPECT_EQ(store->get(sync::meta_key()), header);
  EXPECT_EQ(a.user_file(), "patch: {}\n");
  EXPECT_FALSE(a.core().exited());
}

TEST_F(CommandsOverWebdav, AStoreThatVanishesOrAnswersGarbage) {
  // Nobody listens on port 1.
  Device gone(webdav_backend("http://127.0.0.1:1/dav/lib"), "pc-a");
  ASSERT_TRUE(gone.started());
  // Saving the credential succeeds although nothing answers at the address, so it does not depend
  // on the store.
  gone.ok("set_secret", {{"password", kCreds.password}});
  // The first two commands go to the network and report it. The other two need a joined
  // installation and stop at that check, before the dead address matters.
  for (std::string op : {"test_connection", "create_key", "list_devices", "confirm_identity"}) {
    Json answer = gone.run(op);
    ASSERT_TRUE(answer.is_string()) << op << answer.dump();
    if (op == "list_devices" || op == "confirm_identity") {
      EXPECT_EQ(answer, "本机尚未加入加密同步") << op;
    } else {
      // Only the beginning is compared; the text goes on with a detail inside the parenthesis.
      EXPECT_TRUE(answer.get<std::string>().starts_with("网络不可达或服务暂时不可用，稍后自动重试（")) << op << answer;
    }
  }
  EXPECT_EQ(gone.run("export_key"), "本机尚未加入加密同步，没有可导出的同步密钥");

  // Credentials written into the address never reach the store.
  std::string with_login = url_;
  with_login.replace(with_login.find("://") + 3, 0, kCreds.user + ":" + kCreds.password + "@");
  Device login_in_url(webdav_backend(with_login), "pc-c");
  ASSERT_TRUE(login_in_url.started());
  login_in_url.ok("set_secret", {{"password", kCreds.password}});
  EXPECT_EQ(login_in_url.run("test_connection", {{"create_base", true}}),
            "WebDAV 地址不能在地址里写用户名或密码（user:pass@），请分开填写");
  // The password was sent both in the address and as the secret, and neither may end up in the
  // log.
  EXPECT_EQ(login_in_url.core().log().find(kCreds.password), std::string::npos);

  // A header that is not this format's is neither joined nor replaced.
  auto store = direct_store(url_);
  // The folder has to be made first: the only earlier command for this address was refused,
  // create_base included.
  ASSERT_TRUE(store->create_storage_dir());
  ASSERT_TRUE(store->put(sync::meta_key(), utils::to_bytes("<html>captive portal</html>")));
  Device a(webdav_backend(url_), "pc-a");
  ASSERT_TRUE(a.started());
  a.ok("set_secret", {{"password", kCreds.password}});
  // Kept in a variable because create_key and import_key must give this same answer.
  const Json unreadable = a.run("test_connection");
  EXPECT_EQ(unreadable, "远端同步库格式不受支持，请重置远端");
  EXPECT_EQ(a.run("create_key"), unreadable);
  // A made-up key gets the format answer and not the wrong-key one, so the user is pointed at the
  // header, which is the real obstacle.
  EXPECT_EQ(a.run("import_key", {{"key", std::string(64, 'a')}}), unreadable);
  EXPECT_EQ(store->get(sync::meta_key()), utils::to_bytes("<html>captive portal</html>"));
  EXPECT_EQ(a.run("export_key"), "本机尚未加入加密同步，没有可导出的同步密钥");
  EXPECT_EQ(a.user_file(), "patch: {}\n");
}

TEST_F(CommandsOverWebdav, ResetRemoteStartsTheLibraryOverUnderANewKey) {
  Device a(webdav_backend(url_), "pc-a");
  ASSERT_TRUE(a.started());
  a.ok("set_secret", {{"password", kCreds.password}});
  a.ok("test_connection", {{"create_base", true}});
  const std::string old_key = a.ok("create_key")["key"];
  Device b(webdav_backend(url_), "pc-b");
  ASSERT_TRUE(b.started());
  b.ok("set_secret", {{"password", kCreds.password}});
  b.ok("import_key", {{"key", old_key}});
  b.ok("confirm_identity");
  // Shows that both records exist before the reset, so the shorter list afterwards is the work of
  // the reset.
  ASSERT_EQ(a.device_ids(), (std::vector<std::string>{"pc-a", "pc-b"}));

  Json reset = a.ok("reset_remote", {{"confirm", true}});
  ASSERT_TRUE(reset["key"].is_string());
  EXPECT_NE(reset["key"], old_key);
  EXPECT_TRUE(a.core().wait_log("远端已重置"));
  // A carries on under the new key at once, without importing it.
  EXPECT_EQ(a.ok("export_key"), (Json{{"key", reset["key"]}}));
  // Only A's freshly written record is left; B's key no longer fits the library.
  EXPECT_EQ(a.device_ids(), (std::vector<std::string>{"pc-a"}));
  // B had joined, yet joined is now false: it is judged against the library now in the store, not
  // by whether B once imported a key.
  EXPECT_EQ(b.ok("test_connection"), (Json{{"ok", true}, {"remote_initialized", true}, {"joined", false}}));
  EXPECT_EQ(b.run("import_key", {{"key", old_key}}), "同步密钥不对");
  // The new key is all B needs to come back after a reset.
  EXPECT_EQ(b.ok("import_key", {{"key", reset["key"]}}), (Json{{"ok", true}}));
}

TEST_F(CommandsOverWebdav, ClearingTheCredentialStopsStoreCommands) {
  Device a(webdav_backend(url_), "pc-a");
  ASSERT_TRUE(a.started());
  a.ok("set_secret", {{"password", kCreds.password}});
  a.ok("test_connection", {{"create_base", true}});
  a.ok("create_key");
  // An explicit null clears the credential, while leaving password out is an error. The library
  // key is kept: joined is true again below as soon as a working password is given.
  EXPECT_EQ(a.ok("set_secret", {{"password", nullptr}}), (Json{{"ok", true}}));
  EXPECT_EQ(a.run("list_devices"), "尚未保存存储凭据（密码或访问密钥）");
  // sync_now has a shorter text of its own for the missing credential, so the two strings are not
  // interchangeable.
  EXPECT_EQ(a.run("sync_now"), "尚未保存存储凭据");
  // A wrong password reaches the store and is refused there.
  a.ok("set_secret", {{"password", "wrong"}});
  EXPECT_EQ(a.run("test_connection"), "认证失败：用户名、密码或访问密钥不正确，或没有读写权限");
  // A password given only for the test is not kept.
  EXPECT_EQ(a.ok("test_connection", {{"password", kCreds.password}})["joined"], true);
  // The saved "wrong" is used again, which shows that the good password served for one test only.
  EXPECT_EQ(a.run("test_connection"), "认证失败：用户名、密码或访问密钥不正确，或没有读写权限");
}

// The same set-up on the S3 server (behind its signature check), each run under a prefix of
// its own.
TEST(CommandsOverS3, TwoDevicesJoinListAndRemove) {
  // Started when the test first runs and kept until the program ends. It gets default S3Keys, the
  // same values as keys below, so the two must stay in step.
  static test_servers::Started s3 = test_servers::start_s3(test_servers::S3Keys{});
  if (!s3) GTEST_SKIP() << s3.error();
  const test_servers::S3Keys keys;
  // The secret key is not part of the backend settings; it goes in through set_secret as the
  // password. path_style puts the bucket in the path, as a bucket name cannot be put in front of
  // an IP address as a subdomain.
  const Json backend{{"type", "s3"},
                     {"endpoint", "http://127.0.0.1:" + std::to_string((*s3)->port())},
                     {"region", "us-east-1"},
                     {"bucket", keys.bucket},
                     {"prefix", "lib-" + std::to_string(::getpid())},
                     {"access_key_id", keys.access_key_id},
                     {"path_style", true}};
  Device a(backend, "pc-a");
  ASSERT_TRUE(a.started());
  a.ok("set_secret", {{"password", "wrong secret"}});
  // The second run() only supplies the failure message; it is evaluated when the check fails.
  EXPECT_TRUE(a.run("test_connection").get<std::string>().starts_with("认证失败")) << a.run("test_connection");
  a.ok("set_secret", {{"password", keys.secret_access_key}});
  // No create_base step is needed here: an S3 prefix is just the start of the object names, not a
  // folder that has to exist.
  EXPECT_EQ(a.ok("test_connection"), (Json{{"ok", true}, {"remote_initialized", false}, {"joined", false}}));
  const std::string key = a.ok("create_key")["key"];

  Device b(backend, "pc-b");
  ASSERT_TRUE(b.started());
  b.ok("set_secret", {{"password", keys.secret_access_key}});
  // The reversed key has the same length and characters, so only their order can give it away.
  EXPECT_EQ(b.run("import_key", {{"key", std::string(key.rbegin(), key.rend())}}), "同步密钥不对");
  EXPECT_EQ(b.ok("import_key", {{"key", key}}), (Json{{"ok", true}}));
  EXPECT_EQ(b.ok("confirm_identity"), (Json{{"ok", true}, {"device", "pc-b"}, {"group", "pc-b"}}));
  EXPECT_EQ(a.device_ids(), (std::vector<std::string>{"pc-a", "pc-b"}));
  EXPECT_GE(a.ok("remove_device", {{"dev", "pc-b"}, {"confirm", true}})["removed"].get<int>(), 1);
  EXPECT_EQ(a.device_ids(), (std::vector<std::string>{"pc-a"}));
  const Json reset = a.ok("reset_remote", {{"confirm", true}});
  EXPECT_NE(reset["key"], key);
  // The key B joined with fails after the reset, as it does over WebDAV.
  EXPECT_EQ(b.run("import_key", {{"key", key}}), "同步密钥不对");
  EXPECT_EQ(a.user_file(), "patch: {}\n");
}

}  // namespace
}  // namespace drel::test
