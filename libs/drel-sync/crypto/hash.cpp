#include "drel-sync/crypto/hash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdio>
#include <cstdlib>

namespace drel::sync {
namespace {

// OpenSSL fails these only when out of memory or misconfigured; the caller has no
// sensible way on, so the process stops.
[[noreturn]] void crypto_library_failed(const char* what) {
  std::fprintf(stderr, "[drel-sync] OpenSSL %s 失败\n", what);
  std::abort();
}

const EVP_MD* sha256_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) crypto_library_failed("SHA256");
  return md;
}

}  // namespace

Digest hmac_sha256(utils::ByteView key, utils::ByteView data) {
  Digest out{};
  unsigned int len = 0;
  // HMAC() reads a null key pointer as "no key"; an empty key must still be a valid pointer.
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* key_ptr = key.empty() ? &kEmpty : key.data();
  if (HMAC(sha256_md(), key_ptr, static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len) == nullptr)
    crypto_library_failed("HMAC");
  return out;
}

utils::Bytes hkdf_sha256(utils::ByteView ikm, utils::ByteView salt, utils::ByteView info, std::size_t length) {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) crypto_library_failed("HKDF");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  if (ctx == nullptr) crypto_library_failed("HKDF");
  char digest_name[] = "SHA256";
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0);
  params[n++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size());
  if (!salt.empty())
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  params[n++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size());
  params[n++] = OSSL_PARAM_construct_end();
  utils::Bytes out(length);
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) crypto_library_failed("HKDF");
  return out;
}

}  // namespace drel::sync
