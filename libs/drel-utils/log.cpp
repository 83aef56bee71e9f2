/*
 * Formats log lines and writes them to standard error. Each log call builds one complete line,
 * with a time stamp where the format has one, escapes its text so that no line end or terminal
 * control is left inside, and passes it to write_stderr. One mutex guards both the writing and the
 * replaceable sink, so lines from different threads do not mix.
 */
#include "drel-utils/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace drel::utils {
namespace {

std::mutex& stderr_mutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}

// `width` is a minimum: 7 at width 2 gives "07", while a year of five digits is written whole.
void append_padded(std::string& out, std::uint64_t value, int width) {
  std::string digits = std::to_string(value);
  if (digits.size() < static_cast<std::size_t>(width)) out.append(static_cast<std::size_t>(width) - digits.size(), '0');
  out += digits;
}

struct Character {
  std::uint32_t code_point = 0;
  std::size_t length = 0;  // of its UTF-8 form; 0 for none
};

// A character at `at` that a terminal may act on or a reader take for a line end: U+0080-U+009F
// (C2 80 to C2 9F in UTF-8, among them NEL and the CSI that starts a terminal command), U+2028
// and U+2029 (E2 80 A8 and E2 80 A9).
Character unicode_control_at(std::string_view text, std::size_t at) {
  const std::string_view rest = text.substr(at);
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
  // After the lead byte C2 the second byte equals the code point, so C2 85 gives U+0085.
  if (rest.size() >= 2 && byte(0) == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F) return {byte(1), 2};
  if (rest.size() >= 3 && byte(0) == 0xE2 && byte(1) == 0x80 && (byte(2) == 0xA8 || byte(2) == 0xA9))
    return {0x2000u + byte(2) - 0x80u, 3};
  return {};
}

}  // namespace

std::string escape_log_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    const auto byte = static_cast<unsigned char>(c);
    // Tested first, because these characters are made of bytes from 0x80 up, which the next branch
    // would copy unchanged.
    if (const Character control = unicode_control_at(text, at); control.length > 0) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(control.code_point >> shift) & 0xf];
      // The loop's own ++at steps over the last byte.
      at += control.length - 1;
    } else if (byte >= 0x20 && byte != 0x7f) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

std::uint64_t unix_now_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0 rather than a huge unsigned number.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string format_log_time(std::uint64_t unix_secs) {
  // Civil date from a day count, in 400-year eras counted from 0000-03-01.
  const std::uint64_t days = unix_secs / 86400;
  const std::uint64_t rest = unix_secs % 86400;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. Years that start in March have the
  // leap day last, so it shifts no other month.
  const std::uint64_t z = days + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;
  // The divisions take out the leap days before dividing by 365. For 951782400, day 11016, z is
  // 730484, era 4 and doe 146096; yoe is then 399, doy 365 and mp 11, which gives 2000-02-29.
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  // `mp` counts from March as 0, so 10 and 11 are January and February, which belong to the next
  // calendar year.
  const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  std::string out;
  out.reserve(19);
  append_padded(out, year, 4);
  out += '-';
  append_padded(out, month, 2);
  out += '-';
  append_padded(out, day, 2);
  out += ' ';
  append_padded(out, rest / 3600, 2);
  out += ':';
  append_padded(out, rest % 3600 / 60, 2);
  out += ':';
  append_padded(out, rest % 60, 2);
  return out;
}

std::string sync_log_line(std::uint64_t unix_secs, std::string_view text) {
  std::string line = format_log_time(unix_secs);
  line += " UTC [sync] ";
  line += escape_log_text(text);
  line += '\n';
  return line;
}

std::string host_log_line(std::uint64_t unix_secs, std::string_view text) {
  std::string line = format_log_time(unix_secs);
  line += "Z [extension_host] ";
  line += escape_log_text(text);
  line += '\n';
  return line;
}

std::string library_warning_line(std::string_view text) {
  std::string line = "[drel-sync] ";
  line += escape_log_text(text);
  line += '\n';
  return line;
}

// The sink runs with the mutex held, so it must not log or set a sink itself: the mutex is not
// recursive.
void write_stderr(std::string_view bytes) {
  std::lock_guard lock(stderr_mutex());
  if (sink()) {
    sink()(bytes);
    return;
  }
  // Sends out what stdio still holds for stderr, so that it comes before these bytes, which bypass
  // its buffer.
  std::fflush(stderr);
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    // write may take fewer bytes than it was given; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void log_sync(std::string_view text) { write_stderr(sync_log_line(unix_now_secs(), text)); }
void warn_library(std::string_view text) { write_stderr(library_warning_line(text)); }
void log_host(std::string_view text) { write_stderr(host_log_line(unix_now_secs(), text)); }

// An empty function brings back writing to the descriptor.
void set_stderr_sink_for_tests(std::function<void(std::string_view)> s) {
  std::lock_guard lock(stderr_mutex());
  sink() = std::move(s);
}

}  // namespace drel::utils
