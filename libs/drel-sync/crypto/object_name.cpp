/*
 * Names a blob by an HMAC-SHA-256 tag of its content hash, written in lower-case base32. Both
 * overloads end in name_of_tag.
 */
#include "drel-sync/crypto/object_name.h"

#include "drel-sync/crypto/hash.h"
#include "drel-utils/codec.h"

namespace drel::sync {

namespace {

std::string name_of_tag(const Digest& tag) {
  std::string name = utils::base32_encode(tag);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

}  // namespace

std::string object_name(const SecretKey& files_key, std::string_view content_hash) {
  auto decoded = utils::hex_decode_lower(content_hash);
  return name_of_tag(decoded ? hmac_sha256(files_key.view(), *decoded)
                             : hmac_sha256(files_key.view(), utils::as_bytes(content_hash)));
}

std::string object_name(const SecretKey& files_key, const ContentHash& content_hash) {
  // Using the digest skips the hex decoding. Names agree with the text overload only while the
  // digest holds the same bytes the text encodes.
  if (const ContentDigest* digest = content_hash.digest()) return name_of_tag(hmac_sha256(files_key.view(), *digest));
  return object_name(files_key, std::string_view(content_hash.text()));
}

}  // namespace drel::sync
