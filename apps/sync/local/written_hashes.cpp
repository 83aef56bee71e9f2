/*
 * Guards a path-to-hash map with one mutex and offers calls that work in pairs: set returns the
 * old value that restore takes, and snapshot returns the entries that remove_matching clears. The
 * lock is released between the two calls of a pair, which is why remove_matching compares each
 * hash before erasing.
 */
#include "sync/local/written_hashes.h"

namespace drel::sync_service {

std::optional<std::string> WrittenHashes::set(const std::string& path, std::string hash) {
  std::lock_guard lock(mutex_);
  // try_emplace does not move from hash when the path is already present, so the second move below
  // still has the value to store.
  auto [it, inserted] = hashes_.try_emplace(path, std::move(hash));
  if (inserted) return std::nullopt;
  std::optional<std::string> previous = std::move(it->second);
  it->second = std::move(hash);
  return previous;
}

void WrittenHashes::restore(const std::string& path, const std::optional<std::string>& previous) {
  std::lock_guard lock(mutex_);
  if (previous) {
    hashes_[path] = *previous;
  } else {
    hashes_.erase(path);
  }
}

bool WrittenHashes::holds(const std::string& path, std::string_view hash) const {
  std::lock_guard lock(mutex_);
  auto it = hashes_.find(path);
  return it != hashes_.end() && it->second == hash;
}

std::optional<std::string> WrittenHashes::get(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = hashes_.find(path);
  if (it == hashes_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string> WrittenHashes::snapshot() const {
  std::lock_guard lock(mutex_);
  return {hashes_.begin(), hashes_.end()};
}

void WrittenHashes::remove_matching(const std::map<std::string, std::string>& taken) {
  std::lock_guard lock(mutex_);
  for (const auto& [path, hash] : taken) {
    auto it = hashes_.find(path);
    if (it != hashes_.end() && it->second == hash) hashes_.erase(it);
  }
}

}  // namespace drel::sync_service
