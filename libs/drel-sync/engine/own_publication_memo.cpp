#include "drel-sync/engine/own_publication_memo.h"

#include <algorithm>

#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/manifest.h"

namespace drel::sync {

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
    if (!parsed || parsed->device != state.device || (newest && parsed->gen <= newest_gen)) continue;
    newest = &object;
    newest_gen = parsed->gen;
  }
  // Without a size and a time the round could not know the object again.
  if (!newest || newest_gen != state.gen || newest->size == 0 || !newest->modified) return;
  auto got = backend.get(newest->key);
  if (!got || !*got) return;
  auto opened =
      open_manifest_in_place(derive_subkey(master, SubkeyPurpose::Files), state.device, state.gen, std::move(**got));
  if (!opened || !ends_with_nonce(*opened, state.last_nonce)) return;
  memo = OwnPublicationMemo{state.gen, state.last_nonce, *newest};
}

}  // namespace drel::sync
