#pragma once
// Log lines of the two services, written to standard error one whole line at a time:
//   sync service:   "YYYY-MM-DD HH:MM:SS UTC [sync] {text}"
//   sync library:   "[drel-sync] {text}" (no time stamp)
//   extension host: "YYYY-MM-DD HH:MM:SSZ [extension_host] {text}"
// Texts from outside (servers, peers, file names, the core) reach these lines, so every
// control character of a line's text is written as an escape: one record is one line, and
// no text can start a line that looks like the service's own.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace drel::utils {

// The wall clock in whole seconds since 1970-01-01 UTC; 0 before 1970.
std::uint64_t unix_now_secs();
// "YYYY-MM-DD HH:MM:SS" in UTC, every field zero-padded.
std::string format_log_time(std::uint64_t unix_secs);

// U+0000-U+001F and U+007F as \n, \r, \t or \xNN (two lower-case hex digits); U+0080-U+009F,
// U+2028 and U+2029 as \uNNNN (four lower-case hex digits); every other byte as it is.
std::string escape_log_text(std::string_view text);

std::string sync_log_line(std::uint64_t unix_secs, std::string_view text);
std::string host_log_line(std::uint64_t unix_secs, std::string_view text);
std::string library_warning_line(std::string_view text);

// Writes one sync-service log line (time stamp of now) to standard error.
void log_sync(std::string_view text);
// Writes "[drel-sync] {text}" to standard error.
void warn_library(std::string_view text);
// Writes "{time}Z [extension_host] {text}" to standard error.
void log_host(std::string_view text);

// Writes bytes to standard error whole, under one lock, so lines of different threads never mix.
void write_stderr(std::string_view bytes);

// Tests may capture what would go to standard error; an empty function restores the default.
void set_stderr_sink_for_tests(std::function<void(std::string_view)> sink);

}  // namespace drel::utils
