#pragma once
// Paths relative to the user folder: "/"-separated UTF-8 segments without a leading "/". A
// path that fails is_safe_relative_path is never joined onto the folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drel-utils/path_segments.h"

namespace drel::sync_service {

// Not empty, no leading "/", no "\" or ":", no control character (NUL, U+0001-U+001F), and no
// empty, "." or ".." segment.
bool is_safe_relative_path(std::string_view path);

// The folder with each "/"-separated segment appended as one component; the segments of a path.
using utils::join_relative_path;
using utils::split_relative_path;

// `path` relative to `folder`, compared component by component: the remaining components
// joined with "/", or none when the path is not below the folder, is the folder itself, or
// has a component that is not a plain name (or not valid UTF-8).
std::optional<std::string> user_relative_path(const std::filesystem::path& folder, const std::filesystem::path& path);

}  // namespace drel::sync_service
