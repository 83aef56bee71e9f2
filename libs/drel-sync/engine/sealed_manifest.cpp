/*
 * Turns a manifest into a sealed object and back, with the device id and generation as associated
 * data on both sides, so an object opens only under the pair it was sealed for. Reading goes from
 * opening to parsing, then to the number range and last to the identity written in the manifest
 * itself.
 */
#include "drel-sync/engine/sealed_manifest.h"

#include "drel-sync/crypto/associated_data.h"
#include "drel-sync/crypto/seal.h"
#include "drel-sync/keys/store_keys.h"

namespace drel::sync {
namespace {

constexpr std::string_view kFormatPrefix = "清单: ";
constexpr std::string_view kOutOfRange = "数值超出范围";

// The limit itself is still allowed; one file entry above it rejects the whole manifest.
bool in_range(const Manifest& manifest) {
  if (manifest.gen > kMaxStoreNumber || manifest.lamport > kMaxStoreNumber) return false;
  for (const auto& [key, entry] : manifest.files) {
    if (entry.lamport > kMaxStoreNumber) return false;
  }
  return true;
}

}  // namespace

utils::Bytes seal_manifest(const Manifest& manifest, const SecretKey& files_key, platform::Random& random) {
  std::string text = manifest_to_text(manifest);
  return seal_object(files_key, manifest_aad(manifest.device, manifest.gen), utils::as_bytes(text), false, random);
}

CryptoResult<Manifest> read_manifest(const SecretKey& files_key, std::string_view device, std::uint64_t gen,
                                     utils::ByteView sealed) {
  auto plain = open_object(files_key, manifest_aad(device, gen), sealed);
  if (!plain) return std::unexpected(plain.error());
  auto manifest = manifest_from_text(utils::as_text(*plain));
  // Wiped before the parse result is looked at, so the error returns below leave no plaintext
  // behind either.
  wipe(*plain);
  if (!manifest) return std::unexpected(CryptoError::format(std::string(kFormatPrefix) + manifest.error()));
  if (!in_range(*manifest)) return std::unexpected(CryptoError::format(std::string(kFormatPrefix) + std::string(kOutOfRange)));
  if (manifest->device != device || manifest->gen != gen) return std::unexpected(CryptoError::corrupt());
  return std::move(*manifest);
}

}  // namespace drel::sync
