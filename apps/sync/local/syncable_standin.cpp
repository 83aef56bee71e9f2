#include "sync/local/syncable_standin.h"

#include <string>
#include <vector>

#include "sync/local/relative_path.h"

namespace drel::sync_service {
namespace {

bool ends_with_any(std::string_view name, std::initializer_list<std::string_view> ends) {
  for (std::string_view end : ends) {
    if (name.ends_with(end)) return true;
  }
  return false;
}

bool equals_any(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (name == n) return true;
  }
  return false;
}

}  // namespace

bool standin_is_syncable(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) return false;
  std::vector<std::string> segments = split_relative_path(path);
  for (const std::string& segment : segments) {
    if (segment.empty() || segment.starts_with('.')) return false;
  }
  const std::string& name = segments.back();
  const std::string& top = segments.front();
  if (name.ends_with(".tmp")) return false;
  if (name.find(".bak-") != std::string::npos || name.find(".conflict-") != std::string::npos) return false;
  if (ends_with_any(name, {".sys_hash", ".redb", ".db", ".wjl", ".sealed", ".legacy", ".lock"})) return false;
  if (equals_any(top, {"charsets", "screenshots", "meta.toml", "logs", "state", "cache", "groups", "service", "desktop",
                       "userdata.redb.state"})) {
    return false;
  }
  if (segments.size() == 1 && equals_any(name, {"user_config.seen", "datadir.conf"})) return false;
  if (segments.size() >= 2 && top == "data") {
    if (segments[1] == "stats") return false;
    if (equals_any(name, {"temp.dict.yaml", "freq.table.yaml", "draft.dict.yaml", "assoc.table.yaml", "completion.table.yaml"})) {
      return false;
    }
  }
  return true;
}

}  // namespace drel::sync_service

namespace drel::sync_service {
namespace {

enum class Category { Shared, Platform, Group };

Category category_of(std::string_view path) {
  std::vector<std::string> segments = split_relative_path(path);
  std::size_t n = segments.size();
  const std::string& top = segments.front();
  const std::string& name = segments.back();
  if (n == 1 && equals_any(name, {"config.toml", "compat.toml", "drel_setting.toml", "drel_setting_hide.toml"})) {
    return Category::Group;
  }
  if (top == "schema_overrides") return Category::Group;
  if (n == 2 && top == "mobile") return Category::Group;
  if (n == 3 && top == "data" && name == "dicts.toml" && segments[1] != "charsets") return Category::Group;
  if (top == "themes" || top == "extensions") return Category::Platform;
  if (top == "mobile" && n >= 3) return Category::Platform;
  return Category::Shared;
}

}  // namespace

std::string standin_local_to_remote_key(std::string_view path, const StandinNamespace& ns) {
  switch (category_of(path)) {
    case Category::Shared: return std::string(path);
    case Category::Platform: return std::string(ns.mobile ? "mobile/" : "desktop/") + std::string(path);
    case Category::Group: return "groups/" + ns.group + "/" + std::string(path);
  }
  return std::string(path);
}

std::optional<std::string> standin_remote_to_local_path(std::string_view key, const StandinNamespace& ns) {
  std::optional<std::string> candidate;
  std::size_t slash = key.find('/');
  std::string_view head = key.substr(0, slash);
  if (slash != std::string_view::npos && head == "groups") {
    std::string_view rest = key.substr(slash + 1);
    std::size_t next = rest.find('/');
    if (next == std::string_view::npos) return std::nullopt;
    if (rest.substr(0, next) != ns.group || category_of(rest.substr(next + 1)) != Category::Group) return std::nullopt;
    candidate = std::string(rest.substr(next + 1));
  } else if (slash != std::string_view::npos && (head == "mobile" || head == "desktop")) {
    if (head != (ns.mobile ? "mobile" : "desktop") || category_of(key.substr(slash + 1)) != Category::Platform) {
      return std::nullopt;
    }
    candidate = std::string(key.substr(slash + 1));
  } else {
    if (category_of(key) != Category::Shared) return std::nullopt;
    candidate = std::string(key);
  }
  if (!ns.mobile && candidate->starts_with("mobile/")) return std::nullopt;
  return candidate;
}

}  // namespace drel::sync_service
