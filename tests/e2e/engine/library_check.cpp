/*
 * Checks that end-to-end tests run on simulated devices and the store they share, each giving a
 * gtest result whose message names the offending key, path or token. One searches the raw stored
 * objects, one compares folders with the first device's, and one searches folders first and then
 * decrypts what the newest manifests point to. They only read, so a test can call them between
 * rounds.
 */
#include "library_check.h"

#include <gtest/gtest.h>

#include "drel-sync/crypto/object_name.h"
#include "drel-sync/crypto/seal.h"
#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/engine/conflict_names.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/manifest.h"

namespace drel::test {

::testing::AssertionResult nothing_readable(sync::StorageBackend& store, const std::vector<std::string>& secrets) {
  // Everything a round stores lives below the store root (the only prefix every store lists).
  auto listed = store.list(std::string(sync::kStoreRoot) + "/");
  if (!listed) return ::testing::AssertionFailure() << "listing failed";
  for (const sync::ObjectEntry& object : *listed) {
    auto bytes = store.get(object.key);
    // An object that fails to load or is gone since the listing fails the check, because its bytes
    // could not be searched.
    if (!bytes || !*bytes) return ::testing::AssertionFailure() << "cannot read " << object.key;
    std::string_view text = utils::as_text(**bytes);
    for (const std::string& secret : secrets) {
      if (object.key.find(secret) != std::string::npos) return ::testing::AssertionFailure() << "key " << object.key;
      // An empty secret would match at position 0 of the first object, so callers must pass
      // non-empty texts.
      if (text.find(secret) != std::string_view::npos) {
        return ::testing::AssertionFailure() << "bytes of " << object.key << " hold " << secret;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult converged(const std::vector<Device*>& devices) {
  auto synced_files = [](const Device& device) {
    auto files = device.folder.files();
    // The marker is looked for in the whole path; copies stay on the device that made them, so
    // counting them would report a difference that is expected.
    std::erase_if(files, [](const auto& item) { return item.first.find(sync::kConflictMarker) != std::string::npos; });
    return files;
  };
  // The first device is the reference, so the list must not be empty.
  auto first = synced_files(*devices.front());
  for (const Device* device : devices) {
    auto files = synced_files(*device);
    if (files == first) continue;
    auto failure = ::testing::AssertionFailure() << device->id() << " differs from " << devices.front()->id() << ":";
    for (const auto& [path, content] : files) {
      auto it = first.find(path);
      if (it == first.end())
        failure << " extra " << path;
      else if (it->second != content)
        failure << " content of " << path;
    }
    // The loop above walks this device's files and cannot notice a path that only the reference
    // holds.
    for (const auto& [path, content] : first) {
      if (!files.contains(path)) failure << " missing " << path;
    }
    return failure;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult tokens_present(sync::StorageBackend& store, const sync::SecretKey& key,
                                          const std::vector<Device*>& devices, const std::set<std::string>& tokens) {
  std::string everything;
  for (const Device* device : devices) {
    // The newline keeps a token from matching across two files, as "ab" would where one ends in
    // "a" and the next starts with "b".
    for (const auto& [path, content] : device->folder.files()) everything += content + "\n";
  }
  std::set<std::string> missing;
  for (const std::string& token : tokens) {
    if (everything.find(token) == std::string::npos) missing.insert(token);
  }
  if (missing.empty()) return ::testing::AssertionSuccess();
  // Not in any folder: it may still be on its way through the store.
  sync::SecretKey files_key = sync::derive_subkey(key, sync::SubkeyPurpose::Files);
  auto listed = store.list(sync::devices_prefix());
  if (!listed) return ::testing::AssertionFailure() << "listing failed";
  std::map<std::string, std::uint64_t> newest;
  for (const auto& object : *listed) {
    if (auto parsed = sync::parse_manifest_key(object.key)) {
      // A device not seen yet starts at 0, so generations 3, 5, 4 leave 5 whatever the listing
      // order.
      newest[parsed->device] = std::max(newest[parsed->device], parsed->gen);
    }
  }
  for (const auto& [device, gen] : newest) {
    auto bytes = store.get(sync::manifest_key(device, gen));
    // Unlike in nothing_readable, whatever cannot be read or opened is skipped: its tokens stay in
    // missing, so a skip can cause a failure but never hide one.
    if (!bytes || !*bytes) continue;
    auto manifest = sync::read_manifest(files_key, device, gen, **bytes);
    if (!manifest) continue;
    for (const auto& [path, entry] : manifest->files) {
      if (entry.deleted) continue;
      std::string name = sync::object_name(files_key, entry.hash);
      auto blob = store.get(sync::blob_key(name));
      if (!blob || !*blob) continue;
      auto plain = sync::open_blob(files_key, name, **blob);
      if (!plain) continue;
      std::string_view text = utils::as_text(*plain);
      // Tokens found in this blob are struck off, so missing only shrinks and ends as those found
      // nowhere.
      std::erase_if(missing, [&](const std::string& token) { return text.find(token) != std::string_view::npos; });
    }
  }
  if (missing.empty()) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "lost:";
  for (const std::string& token : missing) failure << " " << token;
  return failure;
}

}  // namespace drel::test
