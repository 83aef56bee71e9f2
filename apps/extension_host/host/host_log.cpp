/*
 * Builds a time-stamped, escaped line and writes it to standard error under one process-wide lock.
 * The line is finished before the lock is taken, so threads wait on one another only for the
 * write.
 */
#include "extension_host/host/host_log.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "drel-platform/clock.h"
#include "drel-utils/log.h"

namespace drel::ext_host {
namespace {

std::mutex& stderr_lock() {
  static auto* lock = new std::mutex();  // never destroyed: detached threads may log at exit
  return *lock;
}

}  // namespace

std::string format_host_log_time(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto secs = duration_cast<seconds>(now.time_since_epoch()).count();
  // A negative count would give negative quotients and remainders below.
  if (now.time_since_epoch() < seconds(0)) secs = 0;
  auto day_count = secs / 86400;
  auto in_day = secs % 86400;
  year_month_day date{sys_days{days{day_count}}};
  char buf[64];
  // For in_day = 11045: 11045 / 3600 = 3, 184 % 60 = 4 and 11045 % 60 = 5, printed as 03:04:05.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long long>(in_day / 3600), static_cast<long long>(in_day / 60 % 60),
                static_cast<long long>(in_day % 60));
  return buf;
}

void host_log(std::string_view text) {
  std::string line = format_host_log_time(platform::system_clock().now_wall());
  line += " [extension_host] ";
  line += utils::escape_log_text(text);  // one record, one line, whatever the text holds
  line += '\n';
  std::lock_guard lock(stderr_lock());
  std::string_view rest = line;
  // One write may take only part of the line; an error or a zero return gives up the rest.
  while (!rest.empty()) {
    ssize_t put = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (put <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(put));
  }
}

}  // namespace drel::ext_host
