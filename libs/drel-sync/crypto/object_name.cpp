#include "drel-sync/crypto/object_name.h"

#include "drel-sync/crypto/hash.h"
#include "drel-utils/codec.h"

namespace drel::sync {

std::string object_name(const SecretKey& files_key, std::string_view content_hash) {
  auto decoded = utils::hex_decode_lower(content_hash);
  Digest tag =
      decoded ? hmac_sha256(files_key.view(), *decoded) : hmac_sha256(files_key.view(), utils::as_bytes(content_hash));
  std::string name = utils::base32_encode(tag);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

}  // namespace drel::sync
