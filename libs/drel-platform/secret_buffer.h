#pragma once
// Bytes that hold a secret in the clear. The buffer is overwritten with zeros before its
// memory goes back to the allocator, so a decrypted record never lingers on the heap.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drel-utils/bytes.h"

namespace drel::platform {

// Zeroes `bytes` with a write the compiler may not drop.
void wipe(std::span<std::uint8_t> bytes);
void wipe(std::string& text);

class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(utils::Bytes bytes) : bytes_(std::move(bytes)) {}
  explicit SecretBuffer(std::size_t size) : bytes_(size, 0) {}
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  SecretBuffer(SecretBuffer&& other) noexcept : bytes_(std::exchange(other.bytes_, {})) {}
  SecretBuffer& operator=(SecretBuffer&& other) noexcept {
    if (this != &other) {
      clear();
      bytes_ = std::exchange(other.bytes_, {});
    }
    return *this;
  }
  ~SecretBuffer() { clear(); }

  void clear() {
    wipe(bytes_);
    bytes_.clear();
  }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  utils::ByteView view() const { return bytes_; }
  std::span<std::uint8_t> span() { return bytes_; }
  std::string_view text() const { return utils::as_text(bytes_); }

 private:
  utils::Bytes bytes_;
};

}  // namespace drel::platform
