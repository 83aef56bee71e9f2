#include "drel-platform/secret_buffer.h"

#include <sodium.h>

#include <nlohmann/json.hpp>

namespace drel::platform {

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

void wipe(std::string& text) {
  // The whole capacity: a text that shrank may still hold secret bytes past its end.
  if (text.capacity() != 0) sodium_memzero(text.data(), text.capacity());
  text.clear();
}

void wipe(nlohmann::json& value) {
  if (value.is_string()) {
    wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) wipe(item);
  }
}

void wipe(SecretText& text) {
  if (text.capacity() != 0) sodium_memzero(text.data(), text.capacity());
  text.clear();
}

}  // namespace drel::platform
