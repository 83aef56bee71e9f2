#pragma once
// Host log lines on standard error: "2026-01-02 03:04:05Z [extension_host] text".
#include <chrono>
#include <string>
#include <string_view>

namespace drel::ext_host {

// UTC time with whole seconds; a time before 1970 reads as 1970-01-01 00:00:00Z.
std::string format_host_log_time(std::chrono::system_clock::time_point now);

// Writes one whole line under the standard-error lock, so lines of different threads
// never interleave.
void host_log(std::string_view text);

}  // namespace drel::ext_host
