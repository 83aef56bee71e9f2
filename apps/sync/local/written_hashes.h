#pragma once
// What the service itself last wrote into the user folder: path -> content hash, or "" for a
// path it deleted. The batch apply fills it before touching a file; the runner reads it on the
// main thread to tell the service's own writes from the user's. Every access holds the lock
// for one operation only.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace drel::sync_service {

class WrittenHashes {
 public:
  // Stores path -> hash and returns the previous value (none when the path had none).
  std::optional<std::string> set(const std::string& path, std::string hash);
  // Puts a previous value back, or removes the path when there was none.
  void restore(const std::string& path, const std::optional<std::string>& previous);
  // True when the map holds exactly `hash` for the path.
  bool holds(const std::string& path, std::string_view hash) const;
  std::optional<std::string> get(const std::string& path) const;
  // A copy of the whole map (ordered, for comparisons and tests).
  std::map<std::string, std::string> snapshot() const;
  // Removes every entry whose path and hash are both in `taken` (entries changed since stay).
  void remove_matching(const std::map<std::string, std::string>& taken);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> hashes_;
};

}  // namespace drel::sync_service
