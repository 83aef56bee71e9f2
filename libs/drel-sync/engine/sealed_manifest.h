#pragma once
// Stand-in until the manifest module seals and opens manifests itself: a manifest is a
// sealed object under the files subkey, bound to its device id and generation.
#include <cstdint>
#include <string_view>

#include "drel-platform/random.h"
#include "drel-sync/crypto/secret_key.h"
#include "drel-sync/errors/crypto_error.h"
#include "drel-sync/manifest.h"

namespace drel::sync {

utils::Bytes seal_manifest(const Manifest& manifest, const SecretKey& files_key,
                           platform::Random& random = platform::system_random());
// Corrupt or NewerVersion as opening gives them; Format "清单: {}" for a plaintext that is
// not a manifest or holds numbers beyond the store's range; Corrupt for a manifest of
// another device or generation than its key names.
CryptoResult<Manifest> read_manifest(const SecretKey& files_key, std::string_view device, std::uint64_t gen,
                                     utils::ByteView sealed);

}  // namespace drel::sync
