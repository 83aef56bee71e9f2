/*
 * Pins the stored text forms that tie local secrets to a configured storage, and the checks built
 * on them. Small builders make one backend of each kind, and the tests hand these to the functions
 * directly or inside sync settings. Results are compared with literal texts, so a change in the
 * stored form fails here instead of silently orphaning secrets already saved. Functions that edit
 * the secrets in place are checked twice, by what they return and by the fields they leave.
 */
#include "sync/identity/library_identity.h"

#include <gtest/gtest.h>

#include "drel-sync/crypto/key_text.h"
#include "drel-sync/crypto/subkeys.h"

namespace drel::sync_service {
namespace {

using ipc::Backend;

std::optional<Backend> webdav(std::string url, std::string user = "me") {
  return Backend{ipc::WebdavBackend{std::move(url), std::move(user)}};
}
// The credential holder is fixed to "AK"; only the address, bucket, prefix and region vary between
// tests.
std::optional<Backend> s3(std::string endpoint, std::string bucket, std::string prefix, std::string region = "r1") {
  return Backend{
      ipc::S3Backend{std::move(endpoint), std::move(region), std::move(bucket), std::move(prefix), "AK", false}};
}
std::optional<Backend> official(std::string id, std::string name = "n") {
  return Backend{ipc::OfficialBackend{std::move(id), std::move(name)}};
}
// Set, yet without a fingerprint. It is kept apart from std::nullopt because the credential check
// treats the two differently.
const std::optional<Backend> kUnknown = Backend{ipc::UnknownBackend{}};

TEST(LibraryIdentity, FingerprintsAndLibraryIds) {
  EXPECT_EQ(backend_fingerprint(webdav(" https://dav/x// ")), "webdav\nhttps://dav/x\nme");
  EXPECT_EQ(library_id(webdav("https://dav/x")), "webdav\nhttps://dav/x\nme");
  // The prefix is absent here: two prefixes in one bucket share a credential but are two
  // libraries, so only library_id carries it.
  EXPECT_EQ(backend_fingerprint(s3("https://s3/", " bkt\t", "/p/")), "s3\nhttps://s3\nbkt\nAK");
  EXPECT_EQ(library_id(s3("https://s3/", "bkt", " /a/b/ ")), "s3\nhttps://s3\nbkt\nAK\na/b");
  // An empty prefix still leaves its separator, so the S3 library id ends in "\n" and differs from
  // the bare fingerprint.
  EXPECT_EQ(library_id(s3("https://s3", "bkt", "")), "s3\nhttps://s3\nbkt\nAK\n");
  EXPECT_EQ(backend_fingerprint(official("42")), "official\n42");
  EXPECT_EQ(backend_fingerprint(std::nullopt), std::nullopt);
  EXPECT_EQ(library_id(kUnknown), std::nullopt);
}

TEST(LibraryIdentity, WhatCountsAsAChangeOfBackend) {
  EXPECT_FALSE(backend_changed(webdav("https://dav/x/"), webdav(" https://dav/x")));
  EXPECT_TRUE(backend_changed(webdav("https://dav/x"), webdav("https://dav/x", "you")));
  // Neither region nor prefix is part of the fingerprint, so changing both keeps the credential.
  EXPECT_FALSE(backend_changed(s3("e", "b", "p1", "r1"), s3("e", "b", "p2", "r2")));
  EXPECT_FALSE(backend_changed(official("42", "a"), official("42", "b")));
  EXPECT_FALSE(backend_changed(std::nullopt, std::nullopt));
  // Neither side has a fingerprint, and none against none counts as unchanged.
  EXPECT_FALSE(backend_changed(kUnknown, kUnknown));
  EXPECT_TRUE(backend_changed(std::nullopt, webdav("https://dav")));
}

TEST(KeyCheckToken, BindsLibraryAndKey) {
  sync::SecretKey key = sync::SecretKey::from(utils::Bytes(32, 7)).value();
  const std::string dek = sync::key_to_base64(key);
  ipc::SyncSettings settings;
  settings.backend = s3("https://s3", "bkt", "p");
  auto token = key_check_token(settings, Secrets{.dek = dek});
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "s3\nhttps://s3\nbkt\nAK\np\n" + sync::key_check_text(key));
  // The library id contains newlines itself, so the key check has to be found from the end. 44
  // characters is the length of 32 bytes in padded base64.
  EXPECT_EQ(token->substr(token->rfind('\n') + 1).size(), 44u);

  EXPECT_EQ(key_check_token(settings, Secrets{}), std::nullopt);
  EXPECT_EQ(key_check_token(settings, Secrets{.dek = "not base64"}), std::nullopt);
  settings.backend = kUnknown;
  EXPECT_EQ(key_check_token(settings, Secrets{.dek = dek}), std::nullopt);
}

TEST(LoadSyncKey, TextsOfMissingAndBrokenKeys) {
  EXPECT_EQ(load_sync_key(Secrets{}).error(), "本机还没有同步密钥");
  EXPECT_EQ(load_sync_key(Secrets{.dek = "@@"}).error(), "远端格式不认识（密钥不是合法 base64）");
  // "AAAA" is valid base64 for three bytes, so it passes the decoding that stops "@@" and fails on
  // length instead.
  EXPECT_EQ(load_sync_key(Secrets{.dek = "AAAA"}).error(), "远端格式不认识（密钥长度不对）");
  sync::SecretKey key = sync::SecretKey::from(utils::Bytes(32, 9)).value();
  EXPECT_EQ(load_sync_key(Secrets{.dek = sync::key_to_base64(key)}).value(), key);
}

TEST(KeyConfirmed, OnlyForTheConfiguredLibrary) {
  ipc::SyncSettings settings;
  settings.backend = webdav("https://dav/");
  // "K" is no usable key, yet this is true: the check asks only whether a key is stored and
  // whether its library matches.
  EXPECT_TRUE(key_confirmed(settings, Secrets{.dek = "K", .dek_backend_id = "webdav\nhttps://dav\nme"}));
  EXPECT_FALSE(key_confirmed(settings, Secrets{.dek_backend_id = "webdav\nhttps://dav\nme"}));
  EXPECT_FALSE(key_confirmed(settings, Secrets{.dek = "K", .dek_backend_id = "webdav\nhttps://x\nme"}));
  settings.backend.reset();
  // No library is configured and none is stored; two missing ids must not pass as a match.
  EXPECT_FALSE(key_confirmed(settings, Secrets{.dek = "K"}));
}

TEST(CredentialCheck, DropsOnlyACredentialOfOtherStorage) {
  // "L" matches no backend in the table, so a check that wrongly judged the key's confirmation
  // along with the credential would show.
  const Secrets with_password{
      .dek = "K", .password = "pw", .backend_id = "webdav\nhttps://dav\nme", .dek_backend_id = "L"};
  struct Case {
    const char* name;
    Secrets secrets;
    std::optional<Backend> backend;
    bool dropped;
  };
  // A missing backend drops the password but an unknown kind keeps it. A password without an id is
  // tied to nothing, so any configured storage counts as other storage, while with no backend
  // either, both sides agree and it stays.
  for (const Case& c : std::vector<Case>{
           {"same storage", with_password, webdav("https://dav/"), false},
           {"other user", with_password, webdav("https://dav", "you"), true},
           {"no backend", with_password, std::nullopt, true},
           {"unknown kind", with_password, kUnknown, false},
           {"no password", Secrets{.dek = "K", .backend_id = "x"}, webdav("https://dav"), false},
           {"password without id", Secrets{.password = "pw"}, webdav("https://dav"), true},
           {"neither id", Secrets{.password = "pw"}, std::nullopt, false},
       }) {
    Secrets s = c.secrets;
    EXPECT_EQ(clear_credentials_on_backend_change(s, c.backend), c.dropped) << c.name;
    if (c.dropped) {
      EXPECT_EQ(s, (Secrets{.dek = c.secrets.dek, .dek_backend_id = c.secrets.dek_backend_id})) << c.name;
    } else {
      EXPECT_EQ(s, c.secrets) << c.name;
    }
  }
}

TEST(UpgradeBackendIds, RewritesOlderFormsOnce) {
  Secrets s{
      .password = "pw", .backend_id = "webdav\nhttps://dav/x/\nme", .dek_backend_id = "webdav\nhttps://dav/x/\nme"};
  EXPECT_TRUE(upgrade_backend_ids(s, webdav("https://dav/x/")));
  EXPECT_EQ(s.backend_id, "webdav\nhttps://dav/x\nme");
  EXPECT_EQ(s.dek_backend_id, "webdav\nhttps://dav/x\nme");
  // The ids are already in the current form, so a repeated call changes nothing and reports false.
  EXPECT_FALSE(upgrade_backend_ids(s, webdav("https://dav/x/")));

  // A stored form with one "/" while the address is now typed without it.
  Secrets slashed{.backend_id = "s3\nhttps://s3/\nbkt\nAK", .dek_backend_id = "s3\nhttps://s3/\nbkt\nAK\np"};
  EXPECT_TRUE(upgrade_backend_ids(slashed, s3("https://s3", "bkt", "/p/")));
  EXPECT_EQ(slashed.backend_id, "s3\nhttps://s3\nbkt\nAK");
  EXPECT_EQ(slashed.dek_backend_id, "s3\nhttps://s3\nbkt\nAK\np");

  // This id has the old trailing "/" too, but belongs to other storage. Only older forms of the
  // configured backend are rewritten, otherwise a credential would be tied to the wrong place.
  Secrets foreign{.backend_id = "webdav\nhttps://other/\nme"};
  EXPECT_FALSE(upgrade_backend_ids(foreign, webdav("https://dav/x/")));
  EXPECT_FALSE(upgrade_backend_ids(foreign, official("1")));
  EXPECT_FALSE(upgrade_backend_ids(foreign, std::nullopt));
}

}  // namespace
}  // namespace drel::sync_service
