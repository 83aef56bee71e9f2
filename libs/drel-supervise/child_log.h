#pragma once
// The file a supervised child's standard error is appended to, moved aside once it grew
// past its limit so that it never grows without end.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "drel-platform/unique_fd.h"

namespace drel::supervise {

// "extension-a.log" -> "extension-a.old.log"; "name" -> "name.old"; a missing or
// non-text stem is taken as "log".
std::filesystem::path rotated_log_path(const std::filesystem::path& log);

struct ChildLog {
  platform::UniqueFd fd;             // invalid: standard error goes to the null device
  std::optional<std::string> error;  // why the log could not be opened (system text)
};

// Rotates the file when larger than `limit` bytes (a failed rename is ignored), creates
// the folder with its parents, and opens the file for appending.
ChildLog open_child_log(const std::filesystem::path& log, std::uintmax_t limit);

}  // namespace drel::supervise
