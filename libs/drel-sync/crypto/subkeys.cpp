/*
 * Derives purpose-bound subkeys and a check text from the master key, each under its own fixed
 * label so that one output does not stand in for another. Intermediate key bytes are wiped once
 * copied or encoded.
 */
#include "drel-sync/crypto/subkeys.h"

#include <sodium/utils.h>

#include "drel-sync/crypto/hash.h"
#include "drel-utils/codec.h"

namespace drel::sync {
namespace {

// Fixed labels, identical on every device of every library.
constexpr std::string_view kFilesLabel = "drelinput-sync/files";            // 20 bytes
// Changing a label changes what is derived from it, so existing objects would no longer open.
constexpr std::string_view kDeviceRecordLabel = "drelinput-sync/devices";   // 22 bytes
constexpr std::string_view kKeyCheckLabel = "drelinput-sync/key-check-v1";  // 27 bytes

std::string_view label_of(SubkeyPurpose purpose) {
  return purpose == SubkeyPurpose::Files ? kFilesLabel : kDeviceRecordLabel;
}

}  // namespace

SecretKey derive_subkey(const SecretKey& master, SubkeyPurpose purpose) {
  utils::Bytes okm = hkdf_sha256(master.view(), {}, utils::as_bytes(label_of(purpose)), SecretKey::kSize);
  // Has a value because exactly kSize bytes were requested.
  SecretKey subkey = *SecretKey::from(okm);
  wipe(okm);
  return subkey;
}

std::string key_check_text(const SecretKey& master) {
  Digest tag = hmac_sha256(master.view(), utils::as_bytes(kKeyCheckLabel));
  std::string text = utils::base64_encode(tag);
  sodium_memzero(tag.data(), tag.size());
  return text;
}

bool verify_key_check(std::string_view check, const SecretKey& master) {
  std::string expected = key_check_text(master);
  // Lengths are compared first, as sodium_memcmp reads expected.size() bytes from both sides.
  return check.size() == expected.size() && sodium_memcmp(check.data(), expected.data(), expected.size()) == 0;
}

}  // namespace drel::sync
