/*
 * Translates between remote keys and local paths for one device and tells which keys take part.
 * Two exclusion sets, fixed at construction, let it tell a key shut out by a content kind's folder
 * from one excluded for another reason.
 */
#include "drel-sync/engine/key_space.h"

#include <algorithm>
#include <array>

namespace drel::sync {
namespace {

// The folders the settings switch off with a content kind.
constexpr std::array<std::string_view, 4> kContentFolders = {"themes", "mobile/skins", "extensions", "schemas"};
constexpr std::size_t kMaxNameBytes = 255;

}  // namespace

// `excluded_but_content_` copies `excluded_`, not the moved-from parameter, so `excluded_` must
// stay declared before it.
KeySpace::KeySpace(LocalNamespace space, ExcludedPaths excluded)
    : space_(std::move(space)), excluded_(std::move(excluded)), excluded_but_content_(excluded_) {
  // Only exact matches go: "themes" is dropped, while "themes/mine" stays and still excludes.
  std::erase_if(excluded_but_content_.prefixes, [](const std::string& prefix) {
    return std::ranges::find(kContentFolders, std::string_view(prefix)) != kContentFolders.end();
  });
}

std::string KeySpace::key_of(std::string_view path) const { return local_to_remote_key(path, space_); }

std::optional<std::string> KeySpace::path_of(std::string_view key) const { return remote_to_local_path(key, space_); }

bool KeySpace::takes_part(std::string_view key) const { return key_takes_part(space_, excluded_, key); }

bool KeySpace::kept_while_switched_off(std::string_view key) const {
  auto path = path_of(key);
  return path && is_syncable(*path) && excluded_.covers(*path) && !excluded_but_content_.covers(*path);
}

bool KeySpace::has_overlong_name(std::string_view key) const {
  std::string path = display_path(key);
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::size_t end = slash == std::string::npos ? path.size() : slash;
    // The limit counts bytes, not characters: a segment of 255 passes, one of 256 does not.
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
