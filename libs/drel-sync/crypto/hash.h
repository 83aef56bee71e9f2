#pragma once
// SHA-256, HMAC-SHA-256 and HKDF-SHA-256 over OpenSSL (which uses the CPU's SHA
// extensions), and the content hash text that names every file version.
#include <array>
#include <cstdint>
#include <string>

#include "drel-utils/bytes.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace drel::sync {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(utils::ByteView data);

// Incremental SHA-256 for contents read piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(utils::ByteView data);
  Digest finish();  // the hasher starts over afterwards

 private:
  EVP_MD_CTX* ctx_;
};

// RFC 2104 HMAC with SHA-256.
Digest hmac_sha256(utils::ByteView key, utils::ByteView data);

// RFC 5869 HKDF with SHA-256; an empty salt means HashLen zero bytes. `length` is at most
// 255 * 32.
utils::Bytes hkdf_sha256(utils::ByteView ikm, utils::ByteView salt, utils::ByteView info, std::size_t length);

// SHA-256 of the bytes as 64 lower-case hex characters (an Entry's "hash").
std::string content_hash(utils::ByteView data);
std::string content_hash(const Digest& digest);

}  // namespace drel::sync
