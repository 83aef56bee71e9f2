/*
 * Reads the command line as name/value pairs into HostArgs. Parsing neither prints nor exits: a
 * bad line comes back as UsageError, and printing the usage and ending the process is a separate
 * call.
 */
#include "extension_host/host/host_args.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "extension_host/texts.h"
#include "extension_host/utf8.h"

namespace drel::ext_host {

std::expected<HostArgs, UsageError> parse_host_args(std::span<const char* const> args) {
  HostArgs out;
  bool have_dir = false;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    std::string_view name = args[i];
    // An odd count fails here: with three arguments, i = 2 finds no value at index 3.
    if (i + 1 >= args.size()) return std::unexpected(UsageError{});
    std::string_view value = args[i + 1];
    if (name == "--extensions-dir") {
      out.extensions_dir = std::string(value);
      have_dir = true;
    } else if (name == "--log-dir") {
      out.log_dir = std::string(value);
    } else if (name == "--core-version") {
      out.core_version = to_valid_utf8(value);
    } else {
      return std::unexpected(UsageError{});
    }
  }
  if (!have_dir) return std::unexpected(UsageError{});
  return out;
}

void print_usage_and_exit() {
  std::string line(host_text::kUsage);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(2);
}

}  // namespace drel::ext_host
