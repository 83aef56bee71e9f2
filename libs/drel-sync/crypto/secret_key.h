#pragma once
// A 32-byte key (the master sync key or a subkey). Its bytes are overwritten with zeros
// when the object goes away, so a key copied for one seal or one round leaves no trace.
#include <sodium/utils.h>

#include <array>
#include <cstdint>
#include <optional>

#include "drel-utils/bytes.h"

namespace drel::sync {

class SecretKey {
 public:
  static constexpr std::size_t kSize = 32;

  SecretKey() { bytes_.fill(0); }
  explicit SecretKey(const std::array<std::uint8_t, kSize>& bytes) : bytes_(bytes) {}
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

  // None unless `bytes` is exactly 32 bytes long.
  static std::optional<SecretKey> from(utils::ByteView bytes) {
    if (bytes.size() != kSize) return std::nullopt;
    SecretKey key;
    std::copy(bytes.begin(), bytes.end(), key.bytes_.begin());
    return key;
  }

  utils::ByteView view() const { return bytes_; }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t* data() { return bytes_.data(); }

  // Constant-time comparison.
  bool operator==(const SecretKey& other) const {
    return sodium_memcmp(bytes_.data(), other.bytes_.data(), kSize) == 0;
  }

 private:
  std::array<std::uint8_t, kSize> bytes_;
};

// Overwrites a buffer that held plaintext or key material with zeros and empties it.
inline void wipe(utils::Bytes& bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  bytes.clear();
}

}  // namespace drel::sync
