#pragma once
// The host's command line: "--extensions-dir" (required), "--log-dir", "--core-version",
// each followed by its value; the last of a repeated option counts.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace drel::ext_host {

struct HostArgs {
  std::filesystem::path extensions_dir;
  std::string core_version;  // valid UTF-8; empty when absent
  std::optional<std::filesystem::path> log_dir;
};

struct UsageError {};

// `args` excludes the program name.
std::expected<HostArgs, UsageError> parse_host_args(std::span<const char* const> args);

// Writes the usage line to standard error and exits with code 2.
[[noreturn]] void print_usage_and_exit();

}  // namespace drel::ext_host
