#include "drel-sync/engine/key_space.h"

#include <algorithm>
#include <array>

namespace drel::sync {
namespace {

// The folders the settings switch off with a content kind.
constexpr std::array<std::string_view, 4> kContentFolders = {"themes", "mobile/skins", "extensions", "schemas"};
constexpr std::size_t kMaxNameBytes = 255;

}  // namespace

KeySpace::KeySpace(LocalNamespace space, std::vector<std::string> excluded)
    : space_(std::move(space)), excluded_(std::move(excluded)) {}

std::string KeySpace::key_of(std::string_view path) const { return local_to_remote_key(path, space_); }

std::optional<std::string> KeySpace::path_of(std::string_view key) const { return remote_to_local_path(key, space_); }

bool KeySpace::takes_part(std::string_view key) const { return key_takes_part(space_, excluded_, key); }

bool KeySpace::kept_while_switched_off(std::string_view key) const {
  auto path = path_of(key);
  if (!path || !is_syncable(*path)) return false;
  bool under_content_folder = false;
  for (const std::string& prefix : excluded_) {
    if (!is_under_any_prefix(std::span<const std::string>(&prefix, 1), *path)) continue;
    bool content = std::ranges::find(kContentFolders, std::string_view(prefix)) != kContentFolders.end();
    if (!content) return false;
    under_content_folder = true;
  }
  return under_content_folder;
}

bool KeySpace::has_overlong_name(std::string_view key) const {
  std::string path = display_path(key);
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::size_t end = slash == std::string::npos ? path.size() : slash;
    if (end - start > kMaxNameBytes) return true;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return false;
}

std::string KeySpace::display_path(std::string_view key) const {
  auto path = path_of(key);
  return path ? *path : std::string(key);
}

}  // namespace drel::sync
