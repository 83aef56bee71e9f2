#pragma once
// "/"-separated relative paths (user-folder paths, lane file names) joined onto a local folder.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace drel::utils {

// The "/"-separated segments of a path.
std::vector<std::string> split_relative_path(std::string_view path);

// The folder with each "/"-separated segment appended as one component; touches no disk.
std::filesystem::path join_relative_path(const std::filesystem::path& folder, std::string_view path);

}  // namespace drel::utils
