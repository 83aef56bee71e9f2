/*
 * Decides from the text of a relative path alone, without touching the disk, whether a file may be
 * synced; the first rule that matches refuses it.
 */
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
    // The leading dot rules out hidden names at any depth, and with them "." and "..", so "a/../b"
    // is refused.
    if (segment.empty() || segment.starts_with('.')) return false;
  }
  const std::string& name = segments.back();
  const std::string& top = segments.front();
  if (name.ends_with(".tmp")) return false;
  if (name.find(".bak-") != std::string::npos || name.find(".conflict-") != std::string::npos) return false;
  if (ends_with_any(name, {".sys_hash", ".redb", ".db", ".wjl", ".sealed", ".legacy", ".lock"})) return false;
  // For a path of one segment `top` is also the file's name, so a plain file called "logs" is
  // refused like the folder.
  if (equals_any(top, {"charsets", "screenshots", "meta.toml", "logs", "state", "cache", "groups", "service", "desktop",
                       "userdata.redb.state"})) {
    return false;
  }
  // These count only at the root: "sub/datadir.conf" passes.
  if (segments.size() == 1 && equals_any(name, {"user_config.seen", "datadir.conf"})) return false;
  if (segments.size() >= 2 && top == "data") {
    if (segments[1] == "stats") return false;
    // Matches at any depth below `data`.
    if (equals_any(name, {"temp.dict.yaml", "freq.table.yaml", "draft.dict.yaml", "assoc.table.yaml", "completion.table.yaml"})) {
      return false;
    }
  }
  return true;
}

}  // namespace drel::sync_service
