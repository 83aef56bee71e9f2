#pragma once
// MD5 digest (OpenSSL EVP), only where a peer asks for it: the vendor service signs uploads
// against the content's MD5, which the object store then checks.
#include <array>
#include <cstdint>

#include "drel-utils/bytes.h"

namespace drel::utils {

std::array<std::uint8_t, 16> md5(ByteView data);

}  // namespace drel::utils
