// Secrets, state and usage survive restarts of the built service; a changed backend drops
// the stored credential; "secrets.bin" never holds a secret in the clear and does not open
// for another user or machine.
#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/fake_core.h"
#include "drel-platform/protected_store.h"
#include "drel-sync/crypto/key_text.h"
#include "drel-sync/errors/testing/print_errors.h"
#include "drel-utils/testing/expected.h"
#include "sync/identity/library_identity.h"
#include "sync/local/secrets.h"
#include "sync/local/usage_cache.h"

namespace drel::test {
namespace {

namespace fs = std::filesystem;

const sync::SecretKey kKey = sync::SecretKey::from(utils::Bytes(32, 0x5a)).value();
// Namespace-scope objects in one source file are initialised in the order they are defined, so
// this must stay below kKey, which it reads.
const std::string kDek = sync::key_to_base64(kKey);
constexpr std::string_view kPassword = "correct horse battery staple";

Json webdav(std::string url, std::string user) {
  return Json{{"type", "webdav"}, {"url", std::move(url)}, {"user", std::move(user)}};
}
Json settings_with(const Json& backend) { return Json{{"enabled", true}, {"backend", backend}, {"mode", "manual"}}; }

// Binary mode keeps the bytes exact for the before-and-after comparisons. A file that cannot be
// opened reads as an empty string, not as an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One installation: user and state folders and the per-user key file, kept across runs of
// the program.
class Installation {
 public:
  // The key file and its `config` folder are not made here. A test that overwrites the key file
  // has to call seed() first, because std::ofstream does not create folders.
  Installation() : dir_("drel-secrets-e2e") {
    fs::create_directories(user_dir());
    fs::create_directories(state_dir());
    std::ofstream(machine_id_file()) << "e2e-machine-0001\n";
  }
  fs::path user_dir() const { return dir_.path() / "user"; }
  fs::path state_dir() const { return dir_.path() / "state"; }
  fs::path key_file() const { return dir_.path() / "config" / "secret-store.key"; }
  fs::path machine_id_file() const { return dir_.path() / "machine-id"; }
  fs::path secrets_file() const { return state_dir() / "secrets.bin"; }

  // Opens the same three paths that start() hands to the program through its environment and state
  // folder, so the test can seed what the program will read and read back what it wrote.
  platform::ProtectedFileStore store(std::optional<uid_t> uid = std::nullopt) const {
    platform::ProtectedFileOptions options;
    options.blob_path = secrets_file();
    options.key_path = key_file();
    options.machine_id_path = machine_id_file();
    if (uid) options.uid = *uid;
    return platform::ProtectedFileStore(options);
  }
  // Returns void because a fatal gtest assertion needs it. Such a failure leaves this helper but
  // not the test that called it.
  void seed(const sync_service::Secrets& secrets) const {
    auto store_ = store();
    ASSERT_HAS_VALUE(sync_service::save_secrets(secrets, store_));
  }
  // Builds a new store on each call, so the result comes from the file and not from an object
  // seeded earlier. The streamed `*loaded.error` is evaluated only when the expectation fails, so
  // it is not dereferenced without an error.
  sync_service::Secrets stored() const {
    auto store_ = store();
    auto loaded = sync_service::load_secrets(store_);
    EXPECT_FALSE(loaded.error) << *loaded.error;
    return loaded.secrets;
  }

  // Starts the program on this installation with `settings`; extra environment on top.
  std::unique_ptr<FakeCore> start(const Json& settings, std::map<std::string, std::string> env = {}) const {
    FakeCoreOptions options;
    options.env = {{"DREL_SECRET_KEY_FILE", key_file().string()},
                   {"DREL_SECRET_MACHINE_ID_FILE", machine_id_file().string()},
                   {"COMPUTERNAME", "E2E-PC"}};
    // Assignment replaces a default of the same name, which lets a test swap the machine id file
    // for another while keeping the other two variables.
    for (auto& [name, value] : env) options.env[name] = value;
    auto core = std::make_unique<FakeCore>(options);
    // The core is returned without waiting for an answer, so tests take the "status" message first
    // to know that the hello was handled.
    core->send(Json{{"type", "hello"},
                    {"suffix", "e2e"},
                    {"userdata_dir", user_dir().string()},
                    {"state_dir", state_dir().string()},
                    {"settings", settings},
                    {"portable", false}});
    return core;
  }

  // Wraps the exit code as Json so a test can compare it with Json(0) in one step. Without an exit
  // code the result is nullopt, and that comparison fails.
  static std::optional<Json> stop(FakeCore& core) {
    core.send_shutdown();
    auto code = core.wait_exit();
    return code ? std::optional<Json>(*code) : std::nullopt;
  }

 private:
  TempDir dir_;
};

TEST(SecretsAcrossRestarts, SecretsStateAndUsageSurvive) {
  Installation home;
  const Json backend = webdav("https://dav.example/sync", "me");
  // The id is type, URL and user joined by newlines and has to match `backend` above. With a
  // different URL or user the program drops the password, as the later tests show.
  home.seed({.dek = kDek, .password = std::string(kPassword), .backend_id = "webdav\nhttps://dav.example/sync\nme"});
  // A report filed under this library and key, and one under another key.
  ipc::SyncSettings typed;
  typed.backend = ipc::Backend{ipc::WebdavBackend{"https://dav.example/sync", "me"}};
  // The token is computed from the stored secrets, so seed() has to run first. The typed settings
  // must name the same backend as the JSON, or the program would look for the report under another
  // token.
  const std::string token = sync_service::key_check_token(typed, home.stored()).value();
  ASSERT_TRUE(sync_service::write_usage_cache(home.state_dir(), {token, {.computed_at = 77, .total = 4096}}));

  std::string device;
  {
    // The block destroys this core before the next one starts, so the two runs follow each other
    // and do not share the folders at the same time.
    auto core = home.start(settings_with(backend));
    auto status = core->next_of_type("status");
    ASSERT_TRUE(status) << core->log();
    EXPECT_EQ((*status)["has_secret"], true);
    EXPECT_EQ((*status)["usage"]["total"], 4096);
    EXPECT_EQ((*status)["usage"]["computed_at"], 77);
    device = (*status)["device"].get<std::string>();
    EXPECT_EQ(Installation::stop(*core), Json(0));
    // The phrase says that the storage backend has changed. Its absence shows that the seeded id
    // was accepted as it stood.
    EXPECT_EQ(core->log().find("存储后端已变更"), std::string::npos) << core->log();
  }
  ASSERT_TRUE(fs::exists(home.state_dir() / "state.json"));
  {
    // Another device name would give another id: the saved state keeps the first one.
    Json settings = settings_with(backend);
    settings["device_name"] = "renamed laptop";
    auto core = home.start(settings);
    auto status = core->next_of_type("status");
    ASSERT_TRUE(status) << core->log();
    EXPECT_EQ((*status)["has_secret"], true);
    EXPECT_EQ((*status)["device"], device);
    EXPECT_EQ((*status)["usage"]["total"], 4096);
    EXPECT_EQ(Installation::stop(*core), Json(0));
  }
  // Read back after both runs, so a loss during either start or either shutdown would show here.
  EXPECT_EQ(home.stored().password, std::string(kPassword));
  EXPECT_EQ(home.stored().dek, kDek);
}

TEST(SecretsAcrossRestarts, ChangedBackendDropsTheCredentialButKeepsTheKey) {
  Installation home;
  home.seed({.dek = kDek,
             .password = std::string(kPassword),
             .backend_id = "webdav\nhttps://dav.example/sync\nme",
             .dek_backend_id = "webdav\nhttps://dav.example/sync\nme"});
  // The user stays the same and the URL differs, which is enough for the saved password to count
  // as belonging to another backend.
  auto core = home.start(settings_with(webdav("https://other.example/dav", "me")));
  auto status = core->next_of_type("status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["has_secret"], false);
  EXPECT_TRUE(core->wait_log("存储后端已变更，已清除保存的存储凭据"));
  EXPECT_EQ(Installation::stop(*core), Json(0));
  const auto kept = home.stored();
  // The password goes together with the id it was bound to. The key stays, and so does
  // dek_backend_id, which still names the old backend after the change.
  EXPECT_EQ(kept.password, std::nullopt);
  EXPECT_EQ(kept.backend_id, std::nullopt);
  EXPECT_EQ(kept.dek, kDek);
  EXPECT_EQ(kept.dek_backend_id, "webdav\nhttps://dav.example/sync\nme");
}

TEST(SecretsAcrossRestarts, SettingsFrameWithOtherStorageDropsTheCredential) {
  Installation home;
  const Json backend = webdav("https://dav.example/sync", "me");
  home.seed({.dek = kDek, .password = std::string(kPassword), .backend_id = "webdav\nhttps://dav.example/sync\nme"});
  auto core = home.start(settings_with(backend));
  // Waiting for the first status makes sure the matching backend was handled first, so the drop
  // below comes from the settings frame and not from the start.
  ASSERT_TRUE(core->next_of_type("status"));
  // Here the URL is unchanged and only the user differs, which shows that the user is part of the
  // comparison.
  Json changed = settings_with(webdav("https://dav.example/sync", "someone-else"));
  core->send_settings(changed);
  EXPECT_TRUE(core->wait_log("存储后端已变更，已清除保存的存储凭据"));
  EXPECT_EQ(Installation::stop(*core), Json(0));
  EXPECT_EQ(home.stored().password, std::nullopt);
  EXPECT_EQ(home.stored().dek, kDek);
}

TEST(SecretsAcrossRestarts, RawFileNeverHoldsTheKeyOrThePassword) {
  Installation home;
  // Stored under the older fingerprint form: the program rewrites and saves it itself.
  home.seed({.dek = kDek, .password = std::string(kPassword), .backend_id = "webdav\nhttps://dav.example/sync/\nme"});
  const std::string before = read_file(home.secrets_file());
  auto core = home.start(settings_with(webdav("https://dav.example/sync/", "me")));
  EXPECT_TRUE(core->wait_log("存储指纹已按新写法更新"));
  EXPECT_EQ(Installation::stop(*core), Json(0));
  const std::string raw = read_file(home.secrets_file());
  // Proves that the program wrote the file itself. Otherwise the search below would only examine
  // the blob that seed() saved.
  EXPECT_NE(raw, before);
  // The seeded id ended its URL in "/sync/" and the rewritten one ends in "/sync". The settings
  // still carry the slash, so this must be treated as the same backend.
  EXPECT_EQ(home.stored().backend_id, "webdav\nhttps://dav.example/sync\nme");
  // Besides the whole secrets, the list holds the start of the password and two field names, so a
  // partly readable record fails too.
  for (std::string_view secret : {std::string_view(kDek), kPassword, std::string_view("correct horse"),
                                  std::string_view("dek"), std::string_view("password")}) {
    EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(raw.substr(0, 4), "DRS1");
  // Masking with perms::all leaves the nine read, write and execute bits, which must be exactly
  // 0600: nothing for group or others.
  EXPECT_EQ(fs::status(home.secrets_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(SecretsAcrossRestarts, BlobFromAnotherUserOrMachineDoesNotOpen) {
  // Both variants must give this same text, which says that decryption failed, perhaps for another
  // user or machine, because the ciphertext check failed.
  const std::string expected = "读取机密存储失败: DPAPI 解密失败（换了用户或机器？）: 密文校验失败";
  for (int variant = 0; variant < 2; ++variant) {
    Installation home;
    home.seed({.dek = kDek, .password = std::string(kPassword), .backend_id = "webdav\nhttps://dav.example/sync\nme"});
    std::map<std::string, std::string> env;
    if (variant == 0) {
      // The other id goes into a separate file, so the installation's own id, which the blob was
      // sealed with, stays unchanged.
      std::ofstream(home.machine_id_file().string() + ".other") << "another-machine\n";
      env["DREL_SECRET_MACHINE_ID_FILE"] = home.machine_id_file().string() + ".other";
    } else {
      // Any uid other than the real one will do: a test run as uid 1000 presents 2000 to the
      // program.
      env["DREL_SECRET_UID"] = std::to_string(::getuid() + 1000);
    }
    const std::string before = read_file(home.secrets_file());
    auto core = home.start(settings_with(webdav("https://dav.example/sync", "me")), env);
    auto status = core->next_of_type("status");
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["has_secret"], false);
    EXPECT_EQ((*status)["last_error"], expected);
    EXPECT_EQ(Installation::stop(*core), Json(0));
    auto texts = core->log_texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end()) << core->log();
    // The unreadable file is left as it was.
    EXPECT_EQ(read_file(home.secrets_file()), before);
  }
}

TEST(SecretsAcrossRestarts, DamagedKeyFileAndUsageCacheAreLeftAlone) {
  Installation home;
  home.seed({.dek = kDek, .password = std::string(kPassword), .backend_id = "webdav\nhttps://dav.example/sync\nme"});
  // This has to follow seed(), which needs a working key to save the blob. Five bytes then stand
  // in place of the key.
  std::ofstream(home.key_file(), std::ios::trunc) << "short";
  std::ofstream(home.state_dir() / "usage.json") << "{\"library\":";
  const std::string blob = read_file(home.secrets_file());
  auto core = home.start(settings_with(webdav("https://dav.example/sync", "me")));
  auto status = core->next_of_type("status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["last_error"], "读取机密存储失败: DPAPI 解密失败（换了用户或机器？）: 密钥文件 " +
                                         home.key_file().string() + " 不可用: Invalid argument");
  // The cut-off JSON in usage.json must lead to no usage at all, not to zeros or a failed start.
  EXPECT_FALSE(status->contains("usage"));
  EXPECT_EQ(Installation::stop(*core), Json(0));
  // None of the three files may be rewritten. The blob was sealed with the earlier key, so putting
  // that key back can still open it, while overwriting the blob would lose the secrets.
  EXPECT_EQ(read_file(home.key_file()), "short");
  EXPECT_EQ(read_file(home.secrets_file()), blob);
  EXPECT_EQ(read_file(home.state_dir() / "usage.json"), "{\"library\":");
}

}  // namespace
}  // namespace drel::test
