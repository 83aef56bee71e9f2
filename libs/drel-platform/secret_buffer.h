#pragma once
// Bytes that hold a secret in the clear. The buffer is overwritten with zeros before its
// memory goes back to the allocator, so a decrypted record never lingers on the heap.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "drel-utils/bytes.h"

namespace drel::platform {

// Zeroes `bytes` with a write the compiler may not drop.
void wipe(std::span<std::uint8_t> bytes);
void wipe(std::string& text);
// Every text inside a JSON value (its keys name fields and are left as they are).
void wipe(nlohmann::json& value);

// Wipes a text when the scope ends, however it ends: for a secret that a function holds
// across early returns.
class WipeAtExit {
 public:
  explicit WipeAtExit(std::string& text) : text_(text) {}
  WipeAtExit(const WipeAtExit&) = delete;
  WipeAtExit& operator=(const WipeAtExit&) = delete;
  ~WipeAtExit() { wipe(text_); }

 private:
  std::string& text_;
};

// Zeroes every block before handing it back, so a container of secret bytes leaves no copy
// behind when it grows into a larger block or is released.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* block, std::size_t n) noexcept {
    wipe({reinterpret_cast<std::uint8_t*>(block), n * sizeof(T)});
    std::allocator<T>{}.deallocate(block, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// A text that holds a secret (a record's JSON, a decoded password). Short texts live inside
// the object itself: wipe() clears those too before the object goes.
using SecretText = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
void wipe(SecretText& text);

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
