/*
 * Keeps named byte blobs in a map; an armed failure stops a write before the map changes, while
 * reads and removals ignore it, and a missing name reads as an empty optional and removes without
 * error.
 */
#include "backends/memory_base_cache_folder.h"

namespace drel::test {

std::expected<std::optional<utils::Bytes>, std::string> MemoryBaseCacheFolder::read(const std::string& name) {
  auto it = files_.find(name);
  if (it == files_.end()) return std::optional<utils::Bytes>{};
  return std::optional<utils::Bytes>(it->second);
}

std::expected<void, std::string> MemoryBaseCacheFolder::write(const std::string& name, utils::ByteView bytes) {
  if (failure_) return std::unexpected(*failure_);
  files_[name] = utils::Bytes(bytes.begin(), bytes.end());
  return {};
}

std::expected<void, std::string> MemoryBaseCacheFolder::remove(const std::string& name) {
  files_.erase(name);
  return {};
}

}  // namespace drel::test
