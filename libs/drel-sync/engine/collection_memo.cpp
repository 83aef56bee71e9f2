/*
 * Reduces a listing of manifests to a keyed digest, judges by a stored memo whether a collection
 * can be skipped, and keeps that memo as compact JSON in a file. Reading ends in an empty optional
 * on failure, whether the file, the JSON or a field is at fault, while writing hands its error
 * text back.
 */
#include "drel-sync/engine/collection_memo.h"

#include <fcntl.h>

#include <algorithm>

#include "drel-platform/atomic_file.h"
#include "drel-platform/whole_file.h"
#include "drel-sync/crypto/hash.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-utils/codec.h"
#include "drel-utils/json.h"

namespace drel::sync {

namespace json = utils::json;

std::string manifests_fingerprint(const SecretKey& files_key, const std::vector<ObjectEntry>& devices_listing) {
  std::vector<const ObjectEntry*> manifests;
  for (const ObjectEntry& object : devices_listing) {
    if (parse_manifest_key(object.key)) manifests.push_back(&object);
  }
  // Sorted by key, so the order in which the store lists objects does not change the digest.
  std::ranges::sort(manifests, {}, &ObjectEntry::key);
  std::string text;
  for (const ObjectEntry* object : manifests) {
    text += object->key;
    text += '\n';
    text += std::to_string(object->size);
    text += '\n';
    // An unknown time leaves its line empty, which keeps it distinct from a time of 0 and keeps
    // three lines per manifest.
    if (object->modified) text += std::to_string(*object->modified);
    text += '\n';
  }
  Digest digest = hmac_sha256(files_key.view(), utils::as_bytes(text));
  return utils::hex_encode(digest);
}

bool collection_can_wait(const CollectionMemo& memo, std::string_view manifests, std::uint64_t now) {
  // With `at` 100 and `recheck_at` 160, only 100 to 159 can wait. Passing this check also means
  // `recheck_at` is above `at`, so the subtraction below cannot wrap.
  if (memo.manifests != manifests || now < memo.at || now >= memo.recheck_at) return false;
  // A recheck further off than the longest wait is no memo this code wrote.
  return memo.recheck_at - memo.at <= kCollectionRecheck;
}

std::string collection_memo_to_text(const CollectionMemo& memo) {
  json::OrderedValue value = json::OrderedValue::object();
  // The field names must match those `collection_memo_from_text` requires.
  value["manifests"] = memo.manifests;
  value["at"] = memo.at;
  value["recheck_at"] = memo.recheck_at;
  return json::dump_compact(value);
}

std::optional<CollectionMemo> collection_memo_from_text(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto manifests = json::required_field(*value, "manifests", json::as_string);
  auto at = json::required_field(*value, "at", json::as_u64);
  auto recheck_at = json::required_field(*value, "recheck_at", json::as_u64);
  if (!manifests || !at || !recheck_at) return std::nullopt;
  return CollectionMemo{std::move(*manifests), *at, *recheck_at};
}

std::optional<CollectionMemo> read_collection_memo(const std::filesystem::path& path, platform::FileSystem& fs) {
  // O_NOFOLLOW refuses a symbolic link as the last part of the path; that counts as no memo.
  auto bytes = platform::read_whole_file(path, O_NOFOLLOW, fs);
  if (!bytes || !*bytes) return std::nullopt;
  return collection_memo_from_text(utils::as_text(**bytes));
}

std::expected<void, std::string> write_collection_memo(const std::filesystem::path& path, const CollectionMemo& memo,
                                                       platform::FileSystem& fs) {
  return platform::write_file_atomic(path, utils::as_bytes(collection_memo_to_text(memo)), fs);
}

}  // namespace drel::sync
