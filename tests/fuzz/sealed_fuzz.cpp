// Sealed objects and their inflate. Random bytes never pass the authentication tag, so the
// input is also sealed here under a fixed key as it stands (format byte first), which lets
// any body, deflated or not, reach the code behind the tag; the raw inflate is fuzzed too.
#include <algorithm>
#include <cstring>

#include "drel-sync/crypto/aead.h"
#include "drel-sync/crypto/deflate.h"
#include "drel-sync/crypto/seal.h"
#include "fuzz_input.h"

namespace {

using namespace drel::sync;

const SecretKey& fixed_key() {
  static const SecretKey key([] {
    std::array<std::uint8_t, SecretKey::kSize> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return bytes;
  }());
  return key;
}

// What the sealing side authenticates for a deflated body: the caller's data and a marker.
constexpr std::string_view kAad = "blob/fuzz";
constexpr std::string_view kDeflatedAad = "blob/fuzz|deflate";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  drel::utils::ByteView input(data, size);
  (void)open_object(fixed_key(), kAad, input);
  (void)inflate_raw(input, 1 << 20);
  if (size == 0) return 0;

  // Byte 0 the format, the rest the body, sealed properly so the tag verifies.
  const std::uint8_t format = data[0];
  drel::utils::ByteView body = input.subspan(1);
  XNonce nonce{};
  drel::utils::Bytes sealed(1 + nonce.size() + body.size() + kAeadTagSize);
  sealed[0] = format;
  std::memcpy(sealed.data() + 1, nonce.data(), nonce.size());
  std::string_view aad = format == kFormatDeflated ? kDeflatedAad : kAad;
  xchacha20poly1305_encrypt(fixed_key(), nonce, drel::utils::as_bytes(aad), body,
                            std::span(sealed).subspan(1 + nonce.size()));
  auto opened = open_object(fixed_key(), kAad, sealed);
  if (format == kFormatPlain) DREL_FUZZ_CHECK(opened && std::ranges::equal(*opened, body));
  if (format == kFormatDeflated && opened) DREL_FUZZ_CHECK(opened->size() <= kMaxOpenedSize);
  return 0;
}
