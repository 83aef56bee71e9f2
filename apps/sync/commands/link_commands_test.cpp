/*
 * Tests export, inspect and import of configuration links by running the handlers on fixtures with
 * a memory store and a fake secret store. Export tests prepare a device that may export and decode
 * the link it gives; import tests put a library header into the store and feed in links built by
 * link_for. Besides the replies, the tests check what must stay untouched: the store during
 * export, settings and secrets during inspect, and everything after a refused import.
 */
#include "sync/commands/link_commands.h"

#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/link/link_codec.h"
#include "drel-sync/remote/meta.h"
#include "sync/commands/link_settings.h"
#include "sync/commands/testing/command_fixture.h"
#include "sync/identity/library_identity.h"

namespace drel::sync_service {
namespace {

using testing::CommandFixture;
using testing::error;
using testing::LogCapture;
using testing::test_key;
using utils::json::Value;

// A valid key that differs from test_key, for a store whose library belongs to someone else.
const sync::SecretKey& other_key() {
  static const sync::SecretKey key = sync::SecretKey::from(utils::Bytes(32, 99)).value();
  return key;
}

void put_header(CommandFixture& f, const sync::SecretKey& key) {
  // The header carries a check text made from `key`, so import accepts a link holding that key and
  // refuses any other.
  f.store->poke(sync::meta_key(), utils::as_bytes(sync::meta_to_json(sync::Meta{2, sync::key_check_text(key), 1, 1})));
}

// A device that may export: storage, credential, and a key confirmed on that storage.
void make_exportable(CommandFixture& f) {
  f.with_password("dav-password");
  f.with_key();
  // Export compares this id with the configured storage, so it is taken from the fixture's own
  // settings; call this after they are set.
  f.runner().secrets.dek_backend_id = library_id(f.runner().settings.backend);
}

// Builds links directly, without the export handler, so tests can make ones it would refuse, such
// as a link with a plain http address.
std::string link_for(const ipc::Backend& backend, std::optional<std::string> secret,
                     const sync::SecretKey& key = test_key(), bool skip_cert = false) {
  sync::LinkPayload payload;
  payload.backend = backend;
  payload.secret = std::move(secret);
  payload.skip_cert_verify = skip_cert;
  payload.key = sync::sync_key_to_text(key);
  return sync::encode_link(payload, std::nullopt);
}

std::filesystem::path settings_file(CommandFixture& f) { return f.runner().config.state_dir / "settings.toml"; }

std::optional<std::string> read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A missing file gives nullopt, which keeps it apart from an empty file in the comparisons.
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

ipc::Backend dav(std::string url) { return ipc::Backend{ipc::WebdavBackend{std::move(url), "bob"}}; }

// ---- export_link ---------------------------------------------------------------------

TEST(ExportLink, RefusesForLocalReasonsOnly) {
  // No backend at all, the first thing the handler checks; the fixtures that follow each get one
  // step further.
  CommandFixture none(ipc::SyncSettings{});
  EXPECT_EQ(none.run(handle_export_link), error("尚未配置存储后端"));
  ipc::SyncSettings unknown = testing::webdav_settings();
  unknown.backend = ipc::Backend{ipc::UnknownBackend{}};
  CommandFixture newer(unknown);
  EXPECT_EQ(newer.run(handle_export_link), error("这种存储类型需要更新版本的岚墨输入法，请升级，或重新配置存储"));

  CommandFixture f;
  // The same device gains a key, then a credential, and the message moves on each time, which pins
  // the order of the checks.
  EXPECT_EQ(f.run(handle_export_link), error("本机尚未加入加密同步，没有可导出的同步密钥"));
  f.with_key();
  EXPECT_EQ(f.run(handle_export_link), error("尚未保存存储凭据"));
  f.with_password();
  EXPECT_EQ(f.run(handle_export_link), error("同步密钥还没在当前存储上核对通过，请先测试连接或同步一次"));
  // The key was confirmed, but on another storage; that must read the same as never confirmed.
  f.runner().secrets.dek_backend_id = "webdav\nhttps://elsewhere.example\nme";
  EXPECT_EQ(f.run(handle_export_link), error("同步密钥还没在当前存储上核对通过，请先测试连接或同步一次"));

  make_exportable(f);
  // Seven characters but 21 bytes in UTF-8: a limit counted in bytes would let this through.
  EXPECT_EQ(f.run(handle_export_link, {{"passphrase", "七个字符的口令"}}), error("口令至少 8 个字符"));
  // Eleven characters as typed, seven after trimming; the surrounding spaces don't help to reach
  // eight.
  EXPECT_EQ(f.run(handle_export_link, {{"passphrase", "  1234567  "}}), error("口令至少 8 个字符"));
  // A number is refused and not converted, even though its digits would make a long enough
  // passphrase.
  EXPECT_EQ(f.run(handle_export_link, {{"passphrase", 12345678}}), error("参数 passphrase 须为字符串"));
  EXPECT_EQ(f.store->log().size(), 0u);  // the store is never contacted
}

TEST(ExportLink, BlankPassphraseGivesAPlainLinkWithEverything) {
  ipc::SyncSettings settings = testing::webdav_settings();
  settings.skip_cert_verify = true;
  CommandFixture f(settings);
  make_exportable(f);
  auto reply = f.run(handle_export_link, {{"passphrase", " \u3000 "}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["encrypted"], false);
  // Decoding without a passphrase shows that the link really is unsealed, beyond what the
  // "encrypted" flag claims.
  auto decoded = sync::decode_link((*reply)["link"].get<std::string>(), std::nullopt);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->payload.backend, *settings.backend);
  EXPECT_EQ(decoded->payload.secret, "dav-password");
  EXPECT_TRUE(decoded->payload.skip_cert_verify);
  EXPECT_EQ(decoded->key, test_key());
}

TEST(ExportLink, VendorLinksCarryNoToken) {
  ipc::SyncSettings settings;
  settings.enabled = true;
  settings.backend = ipc::Backend{ipc::OfficialBackend{"u-1", "小明"}};
  CommandFixture f(settings);
  // The fixture does have a credential here, so its absence from the link comes from the kind of
  // backend.
  make_exportable(f);
  auto reply = f.run(handle_export_link);
  ASSERT_TRUE(reply) << reply.error();
  auto decoded = sync::decode_link((*reply)["link"].get<std::string>(), std::nullopt);
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->payload.secret.has_value());
}

// ---- inspect_link --------------------------------------------------------------------

TEST(InspectLink, SealedLinkAsksForItsPassphraseAndShowsTheStorageMasked) {
  // The address holds a user name and password, which the settings checks refuse; a link can still
  // carry it, and inspect must mask it.
  CommandFixture a(testing::webdav_settings("https://me:pw@dav.example.com/sync"));
  make_exportable(a);
  auto exported = a.run(handle_export_link, {{"passphrase", "passphrase of B"}});
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ((*exported)["encrypted"], true);
  // Surrounding text, as in a copied chat message, must not get in the way of finding the link.
  const std::string link = "看这里 " + (*exported)["link"].get<std::string>() + "。";

  CommandFixture b(ipc::SyncSettings{});
  EXPECT_EQ(
      b.run(handle_inspect_link, {{"link", link}}),
      (Value{{"error_code", "need_passphrase"}, {"error", "这段配置文本设了口令，请输入口令"}, {"encrypted", true}}));
  // A blank passphrase is the same as none, so the answer is to ask for one and not to call it
  // wrong.
  EXPECT_EQ(b.run(handle_inspect_link, {{"link", link}, {"passphrase", "   "}}).value()["error_code"],
            "need_passphrase");
  EXPECT_EQ(b.run(handle_inspect_link, {{"link", link}, {"passphrase", "passphrase of C"}}),
            (Value{{"error_code", "bad_passphrase"}, {"error", "口令不对"}, {"encrypted", true}}));
  // The authority's credentials are masked, and a URL with them fails the settings checks.
  EXPECT_EQ(b.run(handle_inspect_link, {{"link", link}, {"passphrase", " passphrase of B "}}),
            (Value{{"encrypted", true},
                   {"backend", {{"type", "webdav"}, {"url", "https://***@dav.example.com/sync"}, {"user", "me"}}},
                   {"skip_cert_verify", false},
                   {"error_code", "invalid_settings"},
                   {"error", "WebDAV 地址不能在地址里写用户名或密码（user:pass@），请分开填写"}}));
  // Nothing was saved by any of the calls above, neither secrets nor a settings file.
  EXPECT_EQ(b.secret_store().saves, 0);
  EXPECT_FALSE(std::filesystem::exists(settings_file(b)));
}

TEST(InspectLink, UnreadableLinksAndBadArguments) {
  // No text that can be taken for a link, so the reply has no "encrypted" field.
  CommandFixture f;
  EXPECT_EQ(f.run(handle_inspect_link, {{"link", "no link in here"}}),
            (Value{{"error_code", "broken"}, {"error", "配置文本不完整或已损坏，请重新复制完整内容"}}));
  // The link is recognised and its sealed mark read although its version can't be decoded, so the
  // flag is present.
  EXPECT_EQ(f.run(handle_inspect_link, {{"link", "drelinput-sync#e7.abc"}}),
            (Value{{"error_code", "too_new"},
                   {"error", "配置文本来自更新版本的岚墨输入法，请先升级本机"},
                   {"encrypted", true}}));
  // A link of the wrong type and an absent one give the same message, as both fail the same string
  // check.
  EXPECT_EQ(f.run(handle_inspect_link, {{"link", 5}}), error("缺少参数 link"));
  EXPECT_EQ(f.run(handle_inspect_link), error("缺少参数 link"));
  EXPECT_EQ(f.run(handle_inspect_link, {{"link", "x"}, {"passphrase", true}}), error("参数 passphrase 须为字符串"));
  // Plain http to a public host fails the settings checks but is still shown.
  auto reply = f.run(handle_inspect_link, {{"link", link_for(dav("http://dav.example.com/"), "pw")}});
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["error_code"], "invalid_settings");
  EXPECT_EQ((*reply)["encrypted"], false);
  EXPECT_EQ((*reply)["backend"]["url"], "http://dav.example.com/");
}

// ---- import_link ---------------------------------------------------------------------

TEST(ImportLink, StoresSettingsSecretsAndKeyAndAnswersTheSettings) {
  ipc::SyncSettings current;
  // Three local choices that no link carries; they must come out of the import unchanged.
  current.interval_min = 30;
  current.device_name = "laptop";
  current.mode = ipc::SyncMode::Manual;
  CommandFixture f(current);
  put_header(f, test_key());
  LogCapture log;
  auto reply = f.run(handle_import_link, {{"link", link_for(dav(" https://dav.example.com/sync// "), "pw")}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply,
            (Value{{"ok", true},
                   {"settings",
                    {{"enabled", true},
                     {"backend", {{"type", "webdav"}, {"url", "https://dav.example.com/sync"}, {"user", "bob"}}},
                     {"interval_min", 30},
                     {"mode", "manual"},
                     {"device_name", "laptop"}}}}));
  EXPECT_TRUE(log.has(" UTC [sync] 已从配置文本导入同步配置\n")) << log.text;
  // The file is compared byte for byte, so key order and the leaving out of defaults are fixed
  // here too.
  EXPECT_EQ(read_text(settings_file(f)),
            "enabled = true\nbackend = { type = \"webdav\", url = \"https://dav.example.com/sync\", user = \"bob\" }\n"
            "interval_min = 30\nmode = \"manual\"\ndevice_name = \"laptop\"\n");
  const Secrets& s = f.runner().secrets;
  EXPECT_EQ(s.password, "pw");
  EXPECT_EQ(s.dek, sync::key_to_base64(test_key()));
  // Two ids are recorded: backend_id ties the credential to its storage and dek_backend_id ties
  // the key to it. With the second one set, this device could export in turn.
  EXPECT_EQ(s.backend_id, backend_fingerprint(f.runner().settings.backend));
  EXPECT_EQ(s.dek_backend_id, library_id(f.runner().settings.backend));
  EXPECT_FALSE(f.runner().sync_state.identity_confirmed);
  // What is stored is what the runner holds.
  ASSERT_TRUE(f.secret_store().stored);
  // Parsing the saved bytes back must give the runner's secrets, so memory and secret store can't
  // drift apart.
  EXPECT_EQ(parse_secrets(utils::as_text(*f.secret_store().stored)), s);
}

TEST(ImportLink, NothingChangesUntilTheLinkIsWhollyValid) {
  CommandFixture f;
  make_exportable(f);
  const Secrets before = f.runner().secrets;
  const ipc::SyncSettings settings_before = f.runner().settings;
  // The store's library uses the other key, so even the well-formed link is refused at the last
  // check.
  put_header(f, other_key());
  const std::string good = link_for(dav("https://dav.example.com/b"), "pw");
  struct Case {
    Value args;
    std::string error;
  };
  // Roughly in order of how far each gets: a link short of its last three characters, a bad
  // passphrase type, an address refused by validation, a storage that can't be opened, and a key
  // that doesn't match the header.
  const Case cases[] = {
      {{{"link", "junk " + good.substr(0, good.size() - 3) + " junk"}}, "配置文本不完整或已损坏，请重新复制完整内容"},
      {{{"link", good}, {"passphrase", 1}}, "参数 passphrase 须为字符串"},
      {{{"link", link_for(dav("http://dav.example.com"), "pw")}},
       "WebDAV 地址使用明文 http 会泄露凭据，请改用 https（仅本机或私网地址允许 http）"},
      {{{"link", link_for(dav("https://dav.example.com/b"), "refused")}}, "factory refused"},
      {{{"link", good}}, "同步密钥不对"},
  };
  for (const auto& c : cases) {
    auto reply = f.run(handle_import_link, c.args);
    EXPECT_EQ(reply, error(c.error));
  }
  // Without the header the same link gets a different answer: there is no library to check the key
  // against.
  f.store->remove(sync::meta_key());
  EXPECT_EQ(f.run(handle_import_link, {{"link", good}}), error("远端还没有同步库"));
  // Checked once after all the refusals, so a change made by any one of them would show.
  EXPECT_EQ(f.runner().secrets, before);
  EXPECT_EQ(f.runner().settings, settings_before);
  EXPECT_EQ(f.secret_store().saves, 0);
  EXPECT_FALSE(std::filesystem::exists(settings_file(f)));
}

TEST(ImportLink, FailedSecretsSaveRestoresTheSettingsFile) {
  CommandFixture f;
  put_header(f, test_key());
  const std::string link = link_for(dav("https://dav.example.com/b"), "pw");
  // The secret store refuses the save, which makes the import fail after its checks have passed.
  f.secret_store().save_error = "disk full";
  LogCapture log;
  // No file before: none after.
  auto failed = f.run(handle_import_link, {{"link", link}});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("disk full"), std::string::npos) << failed.error();
  EXPECT_FALSE(std::filesystem::exists(settings_file(f)));
  EXPECT_FALSE(f.runner().secrets.password);

  // A file before: the same bytes after.
  std::filesystem::create_directories(settings_file(f).parent_path());
  // The comment line wouldn't survive being parsed and written out again, so finding it afterwards
  // means the original bytes were put back.
  std::ofstream(settings_file(f)) << "enabled = false\n# mine\n";
  EXPECT_FALSE(f.run(handle_import_link, {{"link", link}}));
  EXPECT_EQ(read_text(settings_file(f)), "enabled = false\n# mine\n");
  // The settings in memory must go back along with the file.
  EXPECT_EQ(f.runner().settings, testing::webdav_settings());

  // With the fault gone the same link goes in, so the failed attempts left nothing behind that
  // blocks a new one.
  f.secret_store().save_error.reset();
  EXPECT_TRUE(f.run(handle_import_link, {{"link", link}}));
  EXPECT_NE(read_text(settings_file(f)), "enabled = false\n# mine\n");
}

TEST(ImportLink, VendorLinkNeedsTheAccountSignedIn) {
  CommandFixture f;
  put_header(f, test_key());
  const ipc::Backend vendor{ipc::OfficialBackend{"u-7", "阿七"}};
  f.runner().secrets.password = "other-token";
  // The stored token belongs to account u-8 while the link names u-7, so it can't serve as the
  // credential.
  f.runner().secrets.backend_id = backend_fingerprint(ipc::Backend{ipc::OfficialBackend{"u-8", "八"}});
  EXPECT_EQ(f.run(handle_import_link, {{"link", link_for(vendor, std::nullopt)}}),
            error("请先登录配置文本里的岚墨账号"));

  // Signed in to the link's account: its token becomes the credential, and the replaced
  // token of the other account is revoked.
  auto revoked = std::make_shared<std::promise<std::string>>();
  f.runner().config.revoke_token = [revoked](const std::string&, const std::string& token) {
    revoked->set_value(token);
  };
  // A finished login waits here until something takes it; import uses its token and must clear it,
  // as checked below.
  f.runner().login.parked = ParkedLogin{"u-7", "阿七", "fresh-token"};
  auto reply = f.run(handle_import_link, {{"link", link_for(vendor, std::nullopt)}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(f.runner().secrets.password, "fresh-token");
  EXPECT_FALSE(f.runner().login.parked.has_value());
  auto token = revoked->get_future();
  // The revocation may still be running when the import returns, so the test waits for it; the
  // limit turns a revocation that never comes into a failure instead of a hang.
  ASSERT_EQ(token.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(token.get(), "other-token");
}

TEST(SettingsDocument, DefaultsAreLeftOut) {
  ipc::SyncSettings s = testing::webdav_settings();
  s.device_name = "pc";
  // The optional fields still at their defaults, such as skip_cert_verify and content, must not
  // appear at all.
  EXPECT_EQ(settings_document(s),
            (Value{{"enabled", true},
                   {"backend", {{"type", "webdav"}, {"url", "https://dav.example.com/sync"}, {"user", "me"}}},
                   {"interval_min", 15},
                   {"device_name", "pc"}}));
  s.skip_cert_verify = true;
  // Once one content switch differs from its default the whole group is written, so "learned"
  // shows up though it wasn't changed.
  s.content.stats = false;
  Value doc = settings_document(s);
  EXPECT_EQ(doc["skip_cert_verify"], true);
  EXPECT_EQ(doc["content"]["stats"], false);
  EXPECT_EQ(doc["content"]["learned"], true);
}

}  // namespace
}  // namespace drel::sync_service
