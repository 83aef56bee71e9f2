/*
 * Opens a child's log for appending, first renaming an oversized one aside. A folder or open
 * failure comes back as text in the result, with no valid descriptor.
 */
#include "drel-supervise/child_log.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "drel-platform/system_error.h"

namespace drel::supervise {

namespace fs = std::filesystem;

std::filesystem::path rotated_log_path(const fs::path& log) {
  std::string stem = log.stem().string();
  if (stem.empty()) stem = "log";
  std::string name = stem + ".old";
  if (log.has_extension()) name += log.extension().string();
  return log.parent_path() / name;
}

ChildLog open_child_log(const fs::path& log, std::uintmax_t limit) {
  std::error_code ec;
  auto size = fs::file_size(log, ec);
  // A missing log sets ec and skips this. The rename replaces an earlier rotated file, so at most
  // one old copy is kept.
  if (!ec && size > limit) fs::rename(log, rotated_log_path(log), ec);  // failure ignored
  ChildLog out;
  if (log.has_parent_path()) {
    fs::create_directories(log.parent_path(), ec);
    if (ec) {
      out.error = ec.message();
      return out;
    }
  }
  out.fd.reset(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!out.fd.valid()) out.error = platform::system_error_text(errno);
  return out;
}

}  // namespace drel::supervise
