#include "drel-utils/md5.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace drel::utils {

std::array<std::uint8_t, 16> md5(ByteView data) {
  std::array<std::uint8_t, 16> digest{};
  unsigned int length = 0;
  // Only allocation failure can stop a digest over a built-in algorithm.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_md5(), nullptr) != 1 ||
      length != digest.size()) {
    std::abort();
  }
  return digest;
}

}  // namespace drel::utils
