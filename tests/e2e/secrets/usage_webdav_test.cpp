// The usage accounting and the provider's quota against real WebDAV servers on loopback:
// Apache mod_dav_fs (no quota properties) and the npm webdav-server (with a quota).
#include <gtest/gtest.h>

#include "drel-sync/crypto/object_name.h"
#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/errors/testing/print_errors.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/manifest.h"
#include "drel-sync/net/backend_factory.h"
#include "drel-utils/testing/expected.h"
#include "servers.h"
#include "sync/round/usage_task.h"

namespace drel::sync_service {
namespace {

const sync::SecretKey kKey = sync::SecretKey::from(utils::Bytes(32, 0x21)).value();
// query_usage() is given kKey alone, so the manifest and blob names written by fill() must use
// this subkey of the same key to be recognised.
const sync::SecretKey kFiles = sync::derive_subkey(kKey, sync::SubkeyPurpose::Files);

// Returns null when the backend cannot be built, so callers assert the result before using it. A
// failed create_storage_dir() is recorded as a test failure, but the backend is still returned.
std::unique_ptr<sync::StorageBackend> webdav_at(const std::string& url, bool create = true) {
  ipc::SyncSettings settings;
  settings.backend = ipc::Backend{ipc::WebdavBackend{url, test_servers::Credentials{}.user}};
  auto backend = sync::make_backend(settings, test_servers::Credentials{}.password, "");
  EXPECT_TRUE(backend) << (backend ? "" : backend.error());
  if (!backend) return nullptr;
  if (!create) return std::move(*backend);
  auto made = (*backend)->create_storage_dir();
  EXPECT_TRUE(made) << (made ? "" : sync::log_text(made.error()));
  return std::move(*backend);
}

// A small library: a header, one device with one file, one orphaned blob and a lane.
std::uint64_t fill(sync::StorageBackend& store, std::uint64_t* manifest_size) {
  const std::string hash(64, 'd');
  // Device and generation repeat what manifest_key("pc-1", 1) says below, so the object's name and
  // its content agree.
  sync::Manifest manifest{.device = "pc-1", .gen = 1, .lamport = 1, .nonce = std::string(32, '1')};
  manifest.files["themes/dark.yaml"] =
      sync::Entry{.hash = sync::ContentHash::from_text(hash), .lamport = 1, .device = "pc-1"};
  const utils::Bytes sealed = sync::seal_manifest(manifest, kFiles);
  *manifest_size = sealed.size();
  // The meta, blob and lane objects hold filler bytes, since the test checks sizes. Only the
  // manifest is really sealed, because its entries decide which blobs are in use.
  EXPECT_TRUE(store.put(sync::meta_key(), utils::Bytes(100, 'm')));
  EXPECT_TRUE(store.put(sync::manifest_key("pc-1", 1), sealed));
  EXPECT_TRUE(store.put(sync::blob_key(sync::object_name(kFiles, hash)), utils::Bytes(300, 'b')));
  // No manifest entry has the hash made of 'e', so these 50 bytes are the orphaned blob.
  EXPECT_TRUE(store.put(sync::blob_key(sync::object_name(kFiles, std::string(64, 'e'))), utils::Bytes(50, 'o')));
  EXPECT_TRUE(store.put(sync::learn_object_key("pc-1", "leftover"), utils::Bytes(20, 'l')));
  // The fixed parts add up to 470 bytes. The sealed manifest's size comes from sealing, so it is
  // added here and also handed back through manifest_size.
  return 100 + sealed.size() + 300 + 50 + 20;
}

TEST(UsageOverWebdav, ApacheWithoutQuotaGivesNoProviderPart) {
  auto server = test_servers::start_apache_webdav({});
  // A server that cannot be started on this machine skips the test instead of failing it.
  if (!server) GTEST_SKIP() << server.error();
  auto store = webdav_at("http://127.0.0.1:" + std::to_string((*server)->port()) + "/dav/lib");
  ASSERT_TRUE(store);
  std::uint64_t manifest_size = 0;
  const std::uint64_t total = fill(*store, &manifest_size);

  auto usage = query_usage(*store, kKey, [] { return false; });
  ASSERT_HAS_VALUE(usage);
  EXPECT_EQ(usage->total, total);
  // 300 referenced plus 50 orphaned bytes. The referenced 300 appear again under themes, as the
  // manifest files them at "themes/dark.yaml". With 100 for meta, the manifest and the lane's 20,
  // the parts reach the total.
  EXPECT_EQ(usage->blobs, 350u);
  EXPECT_EQ(usage->blobs_unreferenced, 50u);
  EXPECT_EQ(usage->resources, (sync::ResourceUsage{.themes = 300}));
  EXPECT_EQ(usage->other, 100 + manifest_size);
  EXPECT_EQ(usage->devices, (std::vector<sync::DeviceUsage>{{"pc-1", 20, 0}}));
  EXPECT_EQ(usage->provider, std::nullopt);
  EXPECT_GT(usage->computed_at, 0);
}

TEST(UsageOverWebdav, QuotaServerGivesTheProviderFigures) {
  auto server = test_servers::start_quota_webdav({}, 1'000'000);
  if (!server) GTEST_SKIP() << server.error();
  auto store = webdav_at("http://127.0.0.1:" + std::to_string((*server)->port()) + "/lib");
  ASSERT_TRUE(store);
  std::uint64_t manifest_size = 0;
  const std::uint64_t total = fill(*store, &manifest_size);

  auto usage = query_usage(*store, kKey, [] { return false; });
  ASSERT_HAS_VALUE(usage);
  EXPECT_EQ(usage->total, total);
  ASSERT_TRUE(usage->provider);
  // The exact figure is the server's own accounting, so the test asks only for something above
  // zero.
  EXPECT_GT(usage->provider->used, 0u);
  // Either figure is enough, as a server may report its limit or the space that is left.
  ASSERT_TRUE(usage->provider->quota || usage->provider->available);
}

TEST(UsageOverWebdav, UnreachableServerGivesTheStorageText) {
  // No storage folder is requested, because creating one here would fail the expectation inside
  // webdav_at(). Building the backend must succeed without a server, so the error comes from the
  // query.
  auto store = webdav_at("http://127.0.0.1:" + std::to_string(test_servers::free_loopback_port()) + "/dav", false);
  ASSERT_TRUE(store);
  auto usage = query_usage(*store, kKey, [] { return false; });
  ASSERT_FALSE(usage.has_value());
  EXPECT_FALSE(usage.error().empty());
}

}  // namespace
}  // namespace drel::sync_service
