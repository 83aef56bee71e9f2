#pragma once
// Stand-in for the shared file-category rules until the store library provides them.
#include <optional>
#include <string>
#include <string_view>

namespace drel::sync_service {

struct StandinNamespace {
  std::string group;
  bool mobile = false;
};

bool standin_is_syncable(std::string_view path);
std::string standin_local_to_remote_key(std::string_view path, const StandinNamespace& ns);
std::optional<std::string> standin_remote_to_local_path(std::string_view key, const StandinNamespace& ns);

}  // namespace drel::sync_service
