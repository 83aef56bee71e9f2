/*
 * Turns the record of a confirmed manifest into one JSON object and back, keeps it in a file, and
 * fills it by asking the store. The writer and the parser share their field names, so the two must
 * change together. Confirmation runs from cheap to costly: the saved state is checked first, then
 * the listing, and only an object of the right generation is fetched. The memo is assigned last,
 * so every early return leaves it as it was.
 */
#include "drel-sync/engine/own_publication_memo.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "drel-platform/atomic_file.h"
#include "drel-platform/whole_file.h"
#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/manifest.h"
#include "drel-utils/json.h"
#include "drel-utils/text.h"

namespace drel::sync {

namespace json = utils::json;

std::string own_publication_memo_to_text(const OwnPublicationMemo& memo) {
  json::OrderedValue value = json::OrderedValue::object();
  value["gen"] = memo.gen;
  value["nonce"] = memo.nonce;
  value["key"] = memo.listed.key;
  value["size"] = memo.listed.size;
  // Left out when the listing gave no time; the parser takes a missing field as no time, so such a
  // memo survives the round trip.
  if (memo.listed.modified) value["modified"] = *memo.listed.modified;
  return json::dump_compact(value);
}

std::optional<OwnPublicationMemo> own_publication_memo_from_text(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto gen = json::required_field(*value, "gen", json::as_u64);
  auto nonce = json::required_field(*value, "nonce", json::as_string);
  auto key = json::required_field(*value, "key", json::as_string);
  auto size = json::required_field(*value, "size", json::as_u64);
  if (!gen || !nonce || !key || !size) return std::nullopt;
  OwnPublicationMemo memo{*gen, std::move(*nonce), ObjectEntry{std::move(*key), *size, std::nullopt}};
  // May be missing, but a value of the wrong kind, such as "soon", rejects the whole text instead
  // of passing as no time.
  if (value->contains("modified")) {
    auto modified = json::as_i64(value->at("modified"));
    if (!modified) return std::nullopt;
    memo.listed.modified = *modified;
  }
  return memo;
}

std::optional<OwnPublicationMemo> read_own_publication_memo(const std::filesystem::path& path,
                                                            platform::FileSystem& fs) {
  auto bytes = platform::read_whole_file(path, O_NOFOLLOW, fs);
  if (!bytes || !*bytes) return std::nullopt;
  return own_publication_memo_from_text(utils::as_text(**bytes));
}

std::expected<void, std::string> write_own_publication_memo(const std::filesystem::path& path,
                                                            const std::optional<OwnPublicationMemo>& memo,
                                                            platform::FileSystem& fs) {
  if (memo) return platform::write_file_atomic(path, utils::as_bytes(own_publication_memo_to_text(*memo)), fs);
  auto removed = fs.unlink_at(AT_FDCWD, path.string(), 0);
  // A file already gone counts as removed, so clearing twice succeeds.
  if (!removed && removed.error().code != ENOENT) {
    return std::unexpected("删除 " + utils::display_path(path) + " 失败: " + removed.error().text());
  }
  return {};
}

void confirm_own_publication(StorageBackend& backend, const SecretKey& master, const RoundState& state,
                             std::optional<OwnPublicationMemo>& memo) {
  // Only where a round would take the manifest for the saved state's own publication.
  if (memo || state.gen == 0 || state.published_digest.empty()) return;
  auto listed = backend.list(device_prefix(state.device));
  if (!listed) return;
  const ObjectEntry* newest = nullptr;
  std::uint64_t newest_gen = 0;
  for (const ObjectEntry& object : *listed) {
    auto parsed = parse_manifest_key(object.key);
    // The highest generation wins in whatever order the store lists: with 3, 5, 4, the 5 replaces
    // 3 and 4 is skipped.
    if (!parsed || parsed->device != state.device || (newest && parsed->gen <= newest_gen)) continue;
    // Points into `listed`, which must stay alive and unchanged until the memo copies the entry.
    newest = &object;
    newest_gen = parsed->gen;
  }
  // Without a size and a time the round could not know the object again.
  if (!newest || newest_gen != state.gen || newest->size == 0 || !newest->modified) return;
  // Read as it arrives: only its ending is checked, and a large manifest would otherwise be
  // held whole beside the saved map.
  SealedEnding ending = manifest_ending(derive_subkey(master, SubkeyPurpose::Files), state.device, state.gen);
  auto got = backend.get_into(newest->key, [&ending](utils::ByteView piece) { ending.feed(piece); });
  if (!got || !*got) return;
  auto last = ending.finish();
  // The generation alone proves little, since another installation under the same id can publish
  // the same number; the nonce ties the object to this state.
  if (!last || !*last || !ends_with_nonce(**last, state.last_nonce)) return;
  memo = OwnPublicationMemo{state.gen, state.last_nonce, *newest};
}

}  // namespace drel::sync
