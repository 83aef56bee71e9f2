/*
 * Runs each storage and key command through the fixture against a scripted store and checks both
 * the reply and what is left behind: secrets, sync state, stored objects and learning states.
 * Failures are planted at chosen operations to show that a command which gives up restores the
 * earlier key and leaves no header of its own. Many tests plant a value first, such as a halt or
 * an old key, so that its disappearance or survival proves something. The user texts are compared
 * literally, so changing their wording breaks these tests.
 */
#include "sync/commands/storage_key_commands.h"

#include <gtest/gtest.h>

#include "drel-sync/crypto/associated_data.h"
#include "drel-sync/crypto/seal.h"
#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/devices/device_info.h"
#include "drel-sync/errors/testing/print_errors.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/learn/learn_state_file.h"
#include "drel-sync/remote/meta.h"
#include "drel-utils/testing/expected.h"
#include "sync/commands/testing/command_fixture.h"
#include "sync/identity/library_identity.h"

namespace drel::sync_service {
namespace {

using test::StorageOp;
using testing::CommandFixture;
using testing::error;
using testing::LogCapture;
using testing::test_key;
using utils::json::Value;

// Tests both plant this text as an existing library and compare it byte for byte with what the
// commands write, so it has to match the header of a newly started library exactly.
std::string header_for(const sync::SecretKey& key) {
  return sync::meta_to_json(sync::Meta{2, sync::key_check_text(key), 1, 1});
}

std::string library() { return *library_id(testing::webdav_settings().backend); }

// Whether the runner keeps a learning state for the library under its current key.
bool has_learn_state(Runner& runner) {
  // Without a token there is no current key to look under, and the answer is false.
  auto token = key_check_token(runner.settings, runner.secrets);
  return token && sync::learn_state_exists(runner.config.state_dir, *token);
}
// No learning state of any key is left.
bool no_learn_states(Runner& runner) {
  const auto folder = runner.config.state_dir / "learn";
  // A folder that was never made counts the same as one that has been emptied.
  return !std::filesystem::exists(folder) || std::filesystem::is_empty(folder);
}

// ---- test_connection ---------------------------------------------------------------

TEST(TestConnection, AnEmptyStoreIsReachableButNotJoined) {
  CommandFixture f;
  f.with_password();
  EXPECT_EQ(f.run(handle_test_connection), (Value{{"ok", true}, {"remote_initialized", false}, {"joined", false}}));
  EXPECT_EQ(f.store->count(StorageOp::Probe), 1u);
}

TEST(TestConnection, APasswordArgumentIsTriedButNeverStored) {
  CommandFixture f;
  // No password has been stored in this fixture, so success shows that the typed one was used; the
  // next two checks show that it went neither into memory nor into the secret store.
  EXPECT_EQ(f.run(handle_test_connection, {{"password", "typed"}}).has_value(), true);
  EXPECT_FALSE(f.runner().secrets.password);
  EXPECT_EQ(f.secret_store().saves, 0);
  // A number is not taken as a password, so the command falls back to the stored one; since the
  // previous call kept nothing, the missing credential is reported.
  EXPECT_EQ(f.run(handle_test_connection, {{"password", 5}}), error("尚未保存存储凭据（密码或访问密钥）"));
  // The reason given when the backend cannot be opened reaches the user unchanged.
  EXPECT_EQ(f.run(handle_test_connection, {{"password", "refused"}}), error("factory refused"));
}

TEST(TestConnection, JoinedWhenTheStoredKeyMatchesTheHeader) {
  CommandFixture f;
  f.with_password();
  f.with_key();
  f.store->poke(sync::meta_key(), utils::as_bytes(header_for(test_key())));
  EXPECT_EQ(f.run(handle_test_connection), (Value{{"ok", true}, {"remote_initialized", true}, {"joined", true}}));
  // A successful match also records which library the key belongs to; the second half of the test
  // needs this to be set before it can show it being cleared.
  EXPECT_EQ(f.runner().secrets.dek_backend_id, library());

  // Another library's header: the confirmation is forgotten.
  f.store->poke(sync::meta_key(), utils::as_bytes(header_for(*sync::SecretKey::from(utils::Bytes(32, 1)))));
  // The command itself still succeeds: a key that does not fit is reported through "joined", not
  // as an error.
  EXPECT_EQ(f.run(handle_test_connection), (Value{{"ok", true}, {"remote_initialized", true}, {"joined", false}}));
  EXPECT_FALSE(f.runner().secrets.dek_backend_id);
}

TEST(TestConnection, MissingBaseFolderIsReportedOrCreated) {
  // The address holds a user name and password on purpose: both the error and the log line must
  // show "***" in their place.
  CommandFixture f(testing::webdav_settings("https://u:p@dav.example.com/sync/"));
  f.with_password();
  f.script->dir_exists = false;
  EXPECT_EQ(f.run(handle_test_connection), error("存储目录不存在：https://***@dav.example.com/sync"));
  // Without "create_base" the command only reports the missing folder and must not create it.
  EXPECT_EQ(f.script->dirs_created, 0);
  LogCapture log;
  EXPECT_HAS_VALUE(f.run(handle_test_connection, {{"create_base", true}}));
  EXPECT_EQ(f.script->dirs_created, 1);
  EXPECT_TRUE(log.has(" UTC [sync] 已创建存储目录：https://***@dav.example.com/sync\n")) << log.text;
}

TEST(TestConnection, FailuresCarryTheStorageTexts) {
  // This service's address gets its own explanation when the folder cannot be created, with the
  // general storage text added in brackets.
  CommandFixture preset(testing::webdav_settings("https://dav.jianguoyun.com/dav/"));
  preset.with_password();
  preset.script->dir_exists = false;
  preset.script->create_dir = std::unexpected(sync::StorageError::fatal("HTTP 403"));
  EXPECT_EQ(preset.run(handle_test_connection, {{"create_base", true}}),
            error("无法创建目录：坚果云可能不允许在根下创建文件夹，请先在坚果云网页端建好同名文件夹后重试"
                  "（远端格式不认识或服务返回异常（HTTP 403））"));

  CommandFixture f;
  f.with_password();
  f.store->fail_next(StorageOp::Probe, "", sync::StorageError::auth("401"));
  EXPECT_EQ(f.run(handle_test_connection), error("认证失败：用户名、密码或访问密钥不正确，或没有读写权限"));
  // A web page in place of the header must be an error rather than count as an empty store. The
  // exact wording is left open; only a nonempty text is required.
  f.store->poke(sync::meta_key(), utils::as_bytes("<html>portal</html>"));
  EXPECT_EQ(f.run(handle_test_connection).error().empty(), false);
}

TEST(TestConnection, AVendorAccountNeverOpenedIsRefusedAfterItsStatusIsKept) {
  CommandFixture f;
  f.with_password();
  f.script->account = sync::AccountUsage{.used = 0, .quota = 0, .state = "none"};
  EXPECT_EQ(f.run(handle_test_connection), error("尚未开通官方同步，请到账号中心查看"));
  // The command failed, yet the status is there, because the handler records it before it refuses.
  ASSERT_TRUE(f.runner().usage.official_account);
  EXPECT_EQ(f.runner().usage.official_account->usage.state, "none");

  LogCapture log;
  // An account query that fails is not fatal: the test still succeeds and the reason appears only
  // in the log.
  f.script->account = std::unexpected(sync::StorageError::transient("timeout"));
  EXPECT_HAS_VALUE(f.run(handle_test_connection));
  EXPECT_TRUE(log.has("取账号状态失败: 网络不可达或服务暂时不可用，稍后自动重试（timeout）")) << log.text;
}

// ---- create_key ----------------------------------------------------------------------

TEST(CreateKey, StartsALibraryAndConfirmsTheDevice) {
  CommandFixture f;
  f.with_password();
  // Planted so that the check below can show that starting a library lifts an earlier halt.
  f.runner().sync_state.retry.halted = Halt::error("x");
  LogCapture log;
  auto result = f.run(handle_create_key);
  ASSERT_HAS_VALUE(result);
  EXPECT_EQ((*result)["ok"], true);
  // The key is read back from the text shown to the user, so the comparisons below also prove that
  // this text is enough to recover the stored key.
  auto key = sync::sync_key_from_text((*result)["key"].get<std::string>());
  ASSERT_HAS_VALUE(key);
  EXPECT_EQ(f.runner().secrets.dek, sync::key_to_base64(*key));
  EXPECT_EQ(f.store->peek(sync::meta_key()), utils::to_bytes(header_for(*key)));
  EXPECT_TRUE(f.runner().sync_state.identity_confirmed);
  EXPECT_FALSE(f.runner().sync_state.retry.halted);
  EXPECT_EQ(f.runner().secrets.dek_backend_id, library());
  EXPECT_TRUE(log.has(" UTC [sync] 已生成同步密钥\n"));
  EXPECT_TRUE(has_learn_state(f.runner()));  // everything learned here counts in the new library
  // The device's record went out with the key.
  auto record = sync::read_device_info(*f.store, sync::derive_subkey(*key, sync::SubkeyPurpose::DeviceRecord),
                                       f.runner().sync_state.device);
  EXPECT_HAS_VALUE(record);
}

TEST(CreateKey, AnExistingLibraryIsNeverReplaced) {
  CommandFixture f;
  f.with_password();
  f.store->poke(sync::meta_key(), utils::as_bytes(header_for(test_key())));
  EXPECT_EQ(f.run(handle_create_key), error("远端已有同步库，请粘贴同步密钥加入"));
  // A header this version cannot read is not taken for an empty store either.
  f.store->poke(sync::meta_key(), utils::as_bytes("<html>portal</html>"));
  auto unreadable = f.run(handle_create_key);
  ASSERT_FALSE(unreadable.has_value());
  // Only the part of the text that names the remote side is required, which keeps the check free
  // of the parser's exact message.
  EXPECT_NE(unreadable.error().find("远端"), std::string::npos) << unreadable.error();
  EXPECT_FALSE(f.runner().secrets.dek);
  // No save at all took place, which shows that the refusal comes before the new key is stored.
  EXPECT_EQ(f.secret_store().saves, 0);
  EXPECT_EQ(f.store->peek(sync::meta_key()), utils::to_bytes("<html>portal</html>"));
}

TEST(CreateKey, AFailureAfterTheHeaderTakesItBackAndRestoresTheKey) {
  CommandFixture f;
  f.with_password();
  // The device already holds a key, so the rollback has something to restore and the test can tell
  // restoring from clearing.
  f.with_key();
  // The header is written and confirmed, but the key check read after it fails.
  int gets = 0;
  // The hook counts reads of the header and makes the fourth one fail, by which time the header
  // has been written. If the command comes to read the header more or fewer times, the number must
  // be adjusted, or the failure will hit another step.
  f.store->set_hook([&](StorageOp op, std::string_view key) {
    if (op == StorageOp::Get && key == sync::meta_key() && ++gets == 4) {
      f.store->fail_next(StorageOp::Get, sync::meta_key(), sync::StorageError::transient("gone"));
    }
  });
  auto result = f.run(handle_create_key);
  EXPECT_EQ(result, error("网络不可达或服务暂时不可用，稍后自动重试（gone）"));
  EXPECT_FALSE(f.store->peek(sync::meta_key()));  // no library without its key
  EXPECT_EQ(f.runner().secrets.dek, sync::key_to_base64(test_key()));
  EXPECT_TRUE(no_learn_states(f.runner()));  // nor a learning state of the key given up
  // The secret store is checked as well as the memory: the new key had already been saved there,
  // so the rollback has to write the old one back.
  auto saved = parse_secrets(utils::as_text(*f.secret_store().stored));
  ASSERT_HAS_VALUE(saved);
  EXPECT_EQ(saved->dek, sync::key_to_base64(test_key()));
}

TEST(CreateKey, ASecretsSaveFailureStoresNothing) {
  CommandFixture f;
  f.with_password();
  f.secret_store().save_error = "disk full";
  EXPECT_EQ(f.run(handle_create_key), error("写机密存储失败: disk full"));
  EXPECT_FALSE(f.runner().secrets.dek);
  // The key is saved before the store is touched, so a failed save leaves no header behind.
  EXPECT_FALSE(f.store->peek(sync::meta_key()));
}

// ---- import_key ------------------------------------------------------------------------

TEST(ImportKey, AcceptsTheKeyAsUsersTypeIt) {
  const std::string shown = sync::sync_key_to_text(test_key());
  std::string sloppy;
  // Dashes become spaces and letters become capitals, two ways a copied key may differ from the
  // shown form. The cast to unsigned char is needed because std::toupper is undefined for negative
  // values.
  for (char c : shown) sloppy += (c == '-' ? ' ' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  CommandFixture f;
  f.with_password();
  f.store->poke(sync::meta_key(), utils::as_bytes(header_for(test_key())));
  EXPECT_EQ(f.run(handle_import_key, {{"key", "  " + sloppy + "\n"}}), (Value{{"ok", true}}));
  EXPECT_EQ(f.runner().secrets.dek, sync::key_to_base64(test_key()));
  // Importing a key does not settle who the device is in the library, so its identity stays
  // unconfirmed, whereas creating a library confirms it.
  EXPECT_FALSE(f.runner().sync_state.identity_confirmed);
  EXPECT_EQ(f.runner().secrets.dek_backend_id, library());
}

TEST(ImportKey, WrongKeysChangeNothing) {
  CommandFixture f;
  f.with_password();
  f.store->poke(sync::meta_key(), utils::as_bytes(header_for(test_key())));
  const std::string other = sync::sync_key_to_text(*sync::SecretKey::from(utils::Bytes(32, 99)));
  // Covers a well-formed key of another library, a number, a text that is no key, and arguments
  // that are not objects. The handler turns a missing or wrongly typed key into an empty text, so
  // all five end in the same message.
  for (Value args : {Value{{"key", other}}, Value{{"key", 5}}, Value{{"key", "hello"}}, Value(nullptr), Value("x")}) {
    EXPECT_EQ(f.run(handle_import_key, args), error("同步密钥不对")) << args.dump();
  }
  EXPECT_FALSE(f.runner().secrets.dek);
  EXPECT_EQ(f.secret_store().saves, 0);
}

TEST(ImportKey, NeedsALibrary) {
  CommandFixture f;
  f.with_password();
  EXPECT_EQ(f.run(handle_import_key, {{"key", sync::sync_key_to_text(test_key())}}), error("远端还没有同步库"));
  // The key is fine here and the header is what cannot be used, so the user must not be told that
  // the key is wrong.
  f.store->poke(sync::meta_key(), utils::as_bytes(R"({"format":3,"check":"x"})"));
  auto result = f.run(handle_import_key, {{"key", sync::sync_key_to_text(test_key())}});
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error(), "同步密钥不对");
}

// ---- export_key ------------------------------------------------------------------------

TEST(ExportKey, ShowsTheStoredKeyOnly) {
  CommandFixture f;
  EXPECT_EQ(f.run(handle_export_key), error("本机尚未加入加密同步，没有可导出的同步密钥"));
  // A stored text that cannot be decoded is treated like having no key, so nothing malformed is
  // shown.
  f.runner().secrets.dek = "not base64";
  EXPECT_EQ(f.run(handle_export_key), error("本机尚未加入加密同步，没有可导出的同步密钥"));
  f.with_key();
  // This reply holds only the key: unlike the other commands, exporting adds no "ok" field.
  EXPECT_EQ(f.run(handle_export_key), (Value{{"key", sync::sync_key_to_text(test_key())}}));
}

// ---- reset_remote ----------------------------------------------------------------------

TEST(ResetRemote, NeedsAnExplicitConfirmation) {
  // Only the boolean true confirms a wipe; the text "true" and the number 1 look similar but are
  // refused.
  for (Value args : {Value(nullptr), Value{{"confirm", "true"}}, Value{{"confirm", 1}}, Value{{"confirm", false}}}) {
    CommandFixture f;
    f.with_password();
    f.store->poke(sync::meta_key(), utils::as_bytes("h"));
    EXPECT_EQ(f.run(handle_reset_remote, args), error("重置远端会清空其中全部同步数据，须明确确认（confirm=true）"));
    EXPECT_TRUE(f.store->peek(sync::meta_key()));
  }
}

TEST(ResetRemote, WipesTheStoreAndKeepsTheIdentity) {
  CommandFixture f;
  f.with_password();
  f.with_key();
  // The handler assigns a new value to this same object, so the reference stays valid, and the
  // reads after the command see the state after the reset.
  SyncState& state = f.runner().sync_state;
  // Left empty to reach the fallback in which the device becomes its own group; the expected state
  // below therefore has the device as group.
  state.group = "";
  state.group_name = "家";
  state.group_name_at = 9;
  // These fields, up to the file entry, describe the old library and must all be gone after the
  // reset.
  state.gen = 4;
  state.lamport = 8;
  state.last_nonce = std::string(32, 'a');
  state.retired_ids.push_back({"old", "n", 1});
  state.files["a.txt"] = sync::Entry{.hash = sync::ContentHash::from_text(std::string(64, 'a'))};
  f.store->poke(sync::meta_key(), utils::as_bytes(header_for(test_key())));
  // A blob and another device's manifest stand next to the header, to show that the wipe covers
  // more than this device's own objects.
  f.store->poke(sync::blob_key("x"), utils::as_bytes("b"));
  f.store->poke(sync::manifest_key("other", 3), utils::as_bytes("m"));

  auto result = f.run(handle_reset_remote, {{"confirm", true}});
  ASSERT_HAS_VALUE(result);
  auto key = sync::sync_key_from_text((*result)["key"].get<std::string>());
  ASSERT_HAS_VALUE(key);
  // The old key must not be reused: a wipe gives the store a new one.
  EXPECT_NE(*key, test_key());
  EXPECT_EQ(f.runner().secrets.dek, sync::key_to_base64(*key));
  EXPECT_EQ(f.store->peek(sync::meta_key()), utils::to_bytes(header_for(*key)));
  EXPECT_FALSE(f.store->peek(sync::blob_key("x")));
  EXPECT_FALSE(f.store->peek(sync::manifest_key("other", 3)));

  SyncState want = new_sync_state(state.device, state.id_source);
  want.group = state.device;
  want.group_name = "家";
  want.group_name_at = 9;
  want.identity_confirmed = true;
  // Comparing whole states catches leftovers the test does not name, since the expected one starts
  // as new and gets only the group and identity fields set.
  EXPECT_EQ(f.runner().sync_state, want);
  EXPECT_TRUE(has_learn_state(f.runner()));
}

TEST(ResetRemote, AFailedWipeRestoresThePreviousKey) {
  CommandFixture f;
  f.with_password();
  f.with_key();
  f.store->poke(sync::meta_key(), utils::as_bytes(header_for(test_key())));
  // The listing fails after the new key has already been saved on the device, so the rollback is
  // what brings the old one back.
  f.store->fail_next(StorageOp::List, "", sync::StorageError::transient("t"));
  EXPECT_EQ(f.run(handle_reset_remote, {{"confirm", true}}), error("网络不可达或服务暂时不可用，稍后自动重试（t）"));
  EXPECT_EQ(f.runner().secrets.dek, sync::key_to_base64(test_key()));
  // The learning state made for the abandoned key is removed along with it.
  EXPECT_TRUE(no_learn_states(f.runner()));
}

// ---- set_secret ------------------------------------------------------------------------

TEST(SetSecret, StoresOrClearsTheCredentialWithItsStorage) {
  CommandFixture f;
  // Storing a credential lifts this halt and sets the second field from 50 to 0, while the first
  // field keeps its 2.
  f.runner().sync_state.retry = RetryState{2, 50, halt_from_text("本轮删除过多，为防误删已暂停"), std::nullopt};
  EXPECT_EQ(f.run(handle_set_secret, {{"password", "s3cret"}}), (Value{{"ok", true}}));
  EXPECT_EQ(f.runner().secrets.password, "s3cret");
  EXPECT_EQ(f.runner().secrets.backend_id, backend_fingerprint(f.runner().settings.backend));
  EXPECT_EQ(f.runner().sync_state.retry, (RetryState{2, 0, std::nullopt, std::nullopt}));
  // The lifted halt was also written to disk, so it does not come back after a restart.
  EXPECT_TRUE(std::filesystem::exists(f.test_runner().state_file()));

  // An explicit null removes the password together with the fingerprint of its storage; neither
  // may stay without the other.
  EXPECT_EQ(f.run(handle_set_secret, {{"password", nullptr}}), (Value{{"ok", true}}));
  EXPECT_FALSE(f.runner().secrets.password);
  EXPECT_FALSE(f.runner().secrets.backend_id);
}

TEST(SetSecret, RefusesAnythingButATextOrNull) {
  CommandFixture f;
  f.runner().secrets.password = "keep";
  f.runner().sync_state.retry.halted = Halt::error("h");
  // A missing field, a wrong type and an argument that is not an object all get the same refusal,
  // and the two values planted above must survive each of them.
  for (Value args :
       {Value::object(), Value{{"password", 5}}, Value{{"password", true}}, Value(nullptr), Value::array({"pw"})}) {
    EXPECT_EQ(f.run(handle_set_secret, args), error("缺少参数 password（字符串；null 表示清除）")) << args.dump();
  }
  EXPECT_EQ(f.runner().secrets.password, "keep");
  EXPECT_EQ(f.runner().sync_state.retry.halted, Halt::error("h"));

  CommandFixture join;
  // A halt for an unfinished group join is not lifted by a new credential: the whole retry state,
  // including the 50, stays as it was.
  join.runner().sync_state.retry = RetryState{1, 50, Halt::group_join_unfinished(), std::nullopt};
  EXPECT_HAS_VALUE(join.run(handle_set_secret, {{"password", "p"}}));
  EXPECT_EQ(join.runner().sync_state.retry, (RetryState{1, 50, Halt::group_join_unfinished(), std::nullopt}));

  CommandFixture newer;
  // A backend type this version does not know is refused although the password itself is valid.
  newer.runner().settings.backend = ipc::Backend{ipc::UnknownBackend{}};
  EXPECT_EQ(newer.run(handle_set_secret, {{"password", "p"}}),
            error("这种存储类型需要更新版本的岚墨输入法，请升级，或重新配置存储"));

  CommandFixture failing;
  failing.secret_store().save_error = "disk full";
  EXPECT_EQ(failing.run(handle_set_secret, {{"password", "p"}}), error("写机密存储失败: disk full"));
}

}  // namespace
}  // namespace drel::sync_service
