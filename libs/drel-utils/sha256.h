#pragma once
// SHA-256 over OpenSSL EVP, one-shot and streaming. Content hashes (the "hash" that names every
// file version) are its digest as 64 lower-case hex digits; large files are hashed chunk by
// chunk, never from one whole-file buffer.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "drel-utils/bytes.h"

namespace drel::utils {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(ByteView data);
  std::array<std::uint8_t, 32> finish();
  // finish() as 64 lower-case hexadecimal digits.
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

std::array<std::uint8_t, 32> sha256(ByteView data);
// The content hash: sha256 as 64 lower-case hex digits.
std::string sha256_hex(ByteView data);

}  // namespace drel::utils
