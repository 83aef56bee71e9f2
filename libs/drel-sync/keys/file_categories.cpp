/*
 * Sorts user-folder paths by their "/"-separated segments and translates between a local path and
 * its file key. file_category decides which prefix a path gets, and the way back asks it again, so
 * a key is accepted only under the prefix its path would have been given. key_takes_part joins the
 * steps: it maps the key to a path, then applies is_syncable and the device's exclusions to that
 * path.
 */
#include "drel-sync/keys/file_categories.h"

#include <array>
#include <vector>

namespace drel::sync {
namespace {

constexpr std::string_view kDesktop = "desktop";
constexpr std::string_view kMobile = "mobile";
constexpr std::string_view kGroups = "groups";

constexpr std::array<std::string_view, 7> kNeverSyncedSuffixes = {".sys_hash", ".redb",   ".db",  ".wjl",
                                                                  ".sealed",   ".legacy", ".lock"};
// Compared with the first segment, so a folder here is left out with its contents while
// "sub/logs/a" still syncs. "desktop" and "groups" also begin file keys: a local "desktop/a" would
// be Shared, and its key would read as a Platform key for "a".
constexpr std::array<std::string_view, 10> kLocalTopNames = {
    "charsets", "screenshots", "meta.toml", "logs",    "state",
    "cache",    "groups",      "service",   "desktop", "userdata.redb.state"};
constexpr std::array<std::string_view, 2> kLocalTopFiles = {"user_config.seen", "datadir.conf"};
constexpr std::array<std::string_view, 5> kLearningTables = {"temp.dict.yaml", "freq.table.yaml", "draft.dict.yaml",
                                                             "assoc.table.yaml", "completion.table.yaml"};
constexpr std::array<std::string_view, 4> kGroupTopFiles = {"config.toml", "compat.toml", "drel_setting.toml",
                                                            "drel_setting_hide.toml"};

template <std::size_t N>
bool is_one_of(std::string_view s, const std::array<std::string_view, N>& set) {
  for (auto item : set)
    if (s == item) return true;
  return false;
}

// Returns at least one segment, even for an empty path, so front() and back() may be used on the
// result. Empty segments are kept: "a//b" gives "a", "", "b", which lets is_syncable refuse it.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

}  // namespace

bool is_syncable(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\\') != std::string_view::npos) return false;
  const auto segments = split_segments(path);
  for (auto segment : segments) {
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (segment.front() == '.') return false;
  }
  // The tests on the name look at the last segment only, so a folder called "x.db" does not hold
  // back the files in it.
  const std::string_view name = segments.back();
  const std::string_view top = segments.front();
  if (name.ends_with(".tmp")) return false;
  if (name.find(".bak-") != std::string_view::npos || name.find(".conflict-") != std::string_view::npos) return false;
  for (auto suffix : kNeverSyncedSuffixes)
    if (name.ends_with(suffix)) return false;
  if (is_one_of(top, kLocalTopNames)) return false;
  if (segments.size() == 1 && is_one_of(name, kLocalTopFiles)) return false;
  // "stats" counts only directly below "data", while the learning tables are matched by file name
  // at any depth below it.
  if (segments.size() >= 2 && top == "data" && (segments[1] == "stats" || is_one_of(name, kLearningTables)))
    return false;
  return true;
}

FileCategory file_category(std::string_view path) {
  const auto segments = split_segments(path);
  const std::size_t n = segments.size();
  const std::string_view top = segments.front();
  if (n == 1 && is_one_of(top, kGroupTopFiles)) return FileCategory::Group;
  if (top == "schema_overrides") return FileCategory::Group;
  // Depth decides below "mobile": "mobile/keyboard.yaml" belongs to the group,
  // "mobile/skins/x.png" to the platform, and the bare name "mobile" falls through to Shared.
  if (n == 2 && top == kMobile) return FileCategory::Group;
  if (n == 3 && top == "data" && segments[2] == "dicts.toml" && segments[1] != "charsets") return FileCategory::Group;
  if (top == "themes" || top == "extensions") return FileCategory::Platform;
  if (top == kMobile && n >= 3) return FileCategory::Platform;
  return FileCategory::Shared;
}

std::string_view platform_folder(DeviceKind kind) { return kind == DeviceKind::Mobile ? kMobile : kDesktop; }

std::string local_to_remote_key(std::string_view path, const LocalNamespace& ns) {
  switch (file_category(path)) {
    case FileCategory::Shared: return std::string(path);
    case FileCategory::Platform: return std::string(platform_folder(ns.kind)) + "/" + std::string(path);
    case FileCategory::Group: return std::string(kGroups) + "/" + ns.group_id + "/" + std::string(path);
  }
  return std::string(path);
}

// Undoes local_to_remote_key. Each branch takes the prefix off and then checks the category of
// what is left, so "desktop/config.toml" is refused: config.toml is a Group file and travels only
// under "groups/".
std::optional<std::string> remote_to_local_path(std::string_view key, const LocalNamespace& ns) {
  std::optional<std::string_view> candidate;
  const std::size_t slash = key.find('/');
  const std::string_view head = key.substr(0, slash);
  if (slash != std::string_view::npos && head == kGroups) {
    const std::string_view rest = key.substr(slash + 1);
    const std::size_t next = rest.find('/');
    // "groups/g1" names a group but no file in it.
    if (next == std::string_view::npos) return std::nullopt;
    const std::string_view path = rest.substr(next + 1);
    if (rest.substr(0, next) != ns.group_id || file_category(path) != FileCategory::Group) return std::nullopt;
    candidate = path;
  } else if (slash != std::string_view::npos && (head == kMobile || head == kDesktop)) {
    const std::string_view path = key.substr(slash + 1);
    if (head != platform_folder(ns.kind) || file_category(path) != FileCategory::Platform) return std::nullopt;
    candidate = path;
  } else {
    // A key without a known prefix must be Shared; a bare "config.toml" would otherwise reach
    // every group. The bare names "mobile", "desktop" and "groups" come here too, as they have no
    // slash.
    if (file_category(key) != FileCategory::Shared) return std::nullopt;
    candidate = key;
  }
  // A group's files directly in "mobile" belong to mobile devices only.
  if (ns.kind == DeviceKind::Desktop && candidate->starts_with("mobile/")) return std::nullopt;
  return std::string(*candidate);
}

bool is_under_any_prefix(std::span<const std::string> prefixes, std::string_view path) {
  for (const auto& prefix : prefixes) {
    // The character after the prefix is read only when the path is longer, and it must be "/" so
    // that "themes" does not match "themes2/a".
    if (path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/')) return true;
  }
  return false;
}

bool key_takes_part(const LocalNamespace& ns, const ExcludedPaths& excluded, std::string_view key) {
  auto path = remote_to_local_path(key, ns);
  // The rules are asked about the local path, not the key: is_syncable would refuse
  // "desktop/themes/a.yaml" for its first segment.
  return path && is_syncable(*path) && !excluded.covers(*path);
}

}  // namespace drel::sync
