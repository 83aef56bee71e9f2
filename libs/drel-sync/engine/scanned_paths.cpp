/*
 * Hands out a folder's paths one at a time through a single function, built over a held list or
 * supplied by the caller, while the count and byte total stay fixed from construction.
 */
#include "drel-sync/engine/scanned_paths.h"

#include <memory>
#include <utility>

namespace drel::sync {

ScannedPaths::ScannedPaths(std::vector<std::string> paths) : count_(paths.size()) {
  for (const std::string& path : paths) bytes_ += path.size();
  auto held = std::make_shared<std::vector<std::string>>(std::move(paths));
  next_ = [held, at = std::size_t{0}]() mutable -> std::optional<std::string_view> {
    // The path given last is read by now: its room goes back.
    if (at > 0) std::string().swap((*held)[at - 1]);
    // `at` stays at the end, so every later call gives none again.
    if (at == held->size()) return std::nullopt;
    return (*held)[at++];
  };
}

ScannedPaths::ScannedPaths(Next next, std::size_t count, std::size_t bytes)
    : next_(std::move(next)), count_(count), bytes_(bytes) {}

std::vector<std::string> ScannedPaths::rest() {
  std::vector<std::string> paths;
  while (auto path = next()) paths.emplace_back(*path);
  return paths;
}

}  // namespace drel::sync
