/*
 * Keeps past contents of mergeable files by hash, so that a later merge can look up its base. An
 * index lists hash and key from oldest to newest sighting; it is loaded once into list_, which
 * keep and prune change and write back whole. Both call list() before write_list(), which
 * dereferences list_. find bypasses the list and reads the content file by its hash, so a damaged
 * index hides no content.
 */
#include "drel-sync/engine/base_cache.h"

#include <fcntl.h>

#include <cerrno>
#include <map>
#include <set>

#include "drel-platform/atomic_file.h"
#include "drel-platform/whole_file.h"
#include "drel-sync/merge/three_way.h"

namespace drel::sync {

std::expected<std::optional<utils::Bytes>, std::string> FileBaseCacheFolder::read(const std::string& name) {
  auto bytes = platform::read_whole_file(folder_ / name, O_NOFOLLOW, fs_);
  if (!bytes) return std::unexpected(bytes.error().text());
  return std::move(*bytes);
}

std::expected<void, std::string> FileBaseCacheFolder::write(const std::string& name, utils::ByteView bytes) {
  return platform::write_file_atomic(folder_ / name, bytes, fs_);
}

std::expected<void, std::string> FileBaseCacheFolder::remove(const std::string& name) {
  auto removed = fs_.unlink_at(AT_FDCWD, (folder_ / name).string(), 0);
  // ENOENT counts as success, so prune can also drop the line of a content whose file was never
  // written or is already gone.
  if (!removed && removed.error().code != ENOENT) return std::unexpected(removed.error().text());
  return {};
}

namespace {

// Only contents this device hashed itself are kept, so a name is always 64 hex digits: no
// text from elsewhere becomes a path.
std::optional<std::string> cached_content_name(const ContentHash& hash) {
  if (!hash.digest()) return std::nullopt;
  return hash.text();
}

}  // namespace

std::vector<BaseCache::Kept>& BaseCache::list() {
  if (list_) return *list_;
  // Set before the read, so after a missing or unreadable index the list starts empty and is not
  // read again.
  list_.emplace();
  auto bytes = folder_.read(std::string(kBaseCacheIndexName));
  if (!bytes || !*bytes) return *list_;
  // A damaged line is skipped: its content is then only an unlisted file.
  for (std::string_view rest = utils::as_text(**bytes); !rest.empty();) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    // The clamp serves a last line without a newline: for "ab" the size plus one is 3, past the 2
    // bytes left.
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    // The first space ends the hash, so a key may itself hold spaces; a line with an empty key is
    // skipped.
    auto space = line.find(' ');
    if (space == std::string_view::npos || space + 1 == line.size()) continue;
    ContentHash hash = ContentHash::from_text(line.substr(0, space));
    if (!hash.digest()) continue;
    list_->push_back({std::move(hash), std::string(line.substr(space + 1))});
  }
  return *list_;
}

bool BaseCache::write_list() {
  std::string text;
  for (const Kept& kept : *list_) {
    kept.hash.append_text(text);
    text.append(" ").append(kept.key).append("\n");
  }
  return folder_.write(std::string(kBaseCacheIndexName), utils::as_bytes(text)).has_value();
}

void BaseCache::keep(const std::string& key, utils::ByteView bytes) {
  if (!is_mergeable_path(key) || key.find('\n') != std::string::npos) return;
  ContentHash hash = ContentHash::of(bytes);
  auto name = cached_content_name(hash);
  if (!name) return;
  std::vector<Kept>& kept = list();
  bool stored = std::ranges::any_of(kept, [&](const Kept& each) { return each.hash == hash; });
  if (!kept.empty() && kept.back().hash == hash && kept.back().key == key) return;
  // A content seen again moves to the end, since prune judges age by position; the same hash under
  // another key keeps its own line.
  std::erase_if(kept, [&](const Kept& each) { return each.hash == hash && each.key == key; });
  kept.push_back({hash, key});
  if (!write_list() || stored) return;
  static_cast<void>(folder_.write(*name, bytes));
}

std::optional<utils::Bytes> BaseCache::find(const ContentHash& hash) {
  auto name = cached_content_name(hash);
  if (!name) return std::nullopt;
  auto bytes = folder_.read(*name);
  if (!bytes || !*bytes || ContentHash::of(**bytes) != hash) return std::nullopt;
  return std::move(**bytes);
}

std::size_t bases_kept_of(std::string_view key) {
  return key.ends_with(".toml") ? kSettingsBasesKeptPerKey : kBasesKeptPerKey;
}

void BaseCache::prune(const FileMap& saved) {
  std::vector<Kept>& kept = list();
  std::set<ContentHash> wanted;
  for (const auto& [key, entry] : saved) {
    if (!entry.deleted) wanted.insert(entry.hash);
  }
  // The newest few of each key, counted from the end.
  std::map<std::string, std::size_t, std::less<>> newer;
  std::vector<bool> stays(kept.size(), false);
  for (std::size_t i = kept.size(); i-- > 0;) {
    const Kept& each = kept[i];
    // For a dictionary key with 8 lines the counts from the end run 0 to 7: the 6 newest stay, the
    // other two only if the saved state names their hash.
    stays[i] = newer[each.key]++ < bases_kept_of(each.key) || wanted.contains(each.hash);
  }
  // Lines of one hash share one file, so every line that stays must protect it before the loop
  // below removes anything.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (stays[i]) wanted.insert(kept[i].hash);
  }
  std::set<ContentHash> removed;
  bool changed = false;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (stays[i]) continue;
    const ContentHash& hash = kept[i].hash;
    changed = true;
    if (wanted.contains(hash) || removed.contains(hash)) continue;
    // A content whose file could not be removed stays listed, so a later prune tries again.
    if (folder_.remove(*cached_content_name(hash)))
      removed.insert(hash);
    else
      stays[i] = true;
  }
  if (!changed) return;
  std::vector<Kept> left;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (stays[i]) left.push_back(std::move(kept[i]));
  }
  kept = std::move(left);
  static_cast<void>(write_list());
}

}  // namespace drel::sync
