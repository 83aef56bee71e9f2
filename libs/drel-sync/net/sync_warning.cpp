#include "drel-sync/net/sync_warning.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace drel::sync {

void write_sync_warning(std::string_view text) {
  // One write call per line, so lines of parallel threads never interleave.
  std::string line = "[drel-sync] ";
  line.append(text);
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace drel::sync
