#include "drel-sync/engine/conflict_names.h"

#include <cstdio>

namespace drel::sync {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "DDDD-DD-DD" at `pos`.
bool is_date_at(std::string_view text, std::size_t pos) {
  if (pos + 10 > text.size()) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    char c = text[pos + i];
    bool dash = i == 4 || i == 7;
    if (dash ? c != '-' : !is_digit(c)) return false;
  }
  return true;
}

// Where the extension begins after a date that ends at `after`, or none when the date is
// not followed by the end, by ".", or by "-" and a copy number.
std::optional<std::size_t> extension_start(std::string_view tail, std::size_t after) {
  if (after == tail.size() || tail[after] == '.') return after;
  if (tail[after] != '-') return std::nullopt;
  std::size_t end = after + 1;
  while (end < tail.size() && is_digit(tail[end])) ++end;
  if (end == after + 1 || tail[after + 1] == '0') return std::nullopt;
  if (end == tail.size() || tail[end] == '.') return end;
  return std::nullopt;
}

}  // namespace

std::string utc_date_text(std::uint64_t unix_seconds) {
  // Days to civil date (Howard Hinnant's algorithm), valid for the whole unsigned range.
  std::int64_t z = static_cast<std::int64_t>(unix_seconds / 86400) + 719468;
  std::int64_t era = z / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02lld-%02lld", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day));
  return buffer;
}

std::string conflict_candidate_path(std::string_view path, std::string_view device, std::string_view date,
                                    std::uint64_t attempt) {
  std::size_t slash = path.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) dot = name.size();
  std::string out;
  out.append(folder).append(name.substr(0, dot)).append(kConflictMarker).append(device).append("-").append(date);
  if (attempt >= 2) out.append("-").append(std::to_string(attempt));
  out.append(name.substr(dot));
  return out;
}

std::optional<std::string> conflict_original_name(std::string_view copy_path) {
  std::size_t slash = copy_path.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view() : copy_path.substr(0, slash + 1);
  std::string_view name = slash == std::string_view::npos ? copy_path : copy_path.substr(slash + 1);
  std::size_t marker = name.rfind(kConflictMarker);
  if (marker == std::string_view::npos || marker == 0) return std::nullopt;
  std::string_view tail = name.substr(marker + kConflictMarker.size());
  // The shortest tail is one character of device id, "-" and the date.
  if (tail.size() < 12) return std::nullopt;
  // The rightmost date preceded by "-" and at least one character of device id.
  for (std::size_t pos = tail.size() - 10;; --pos) {
    if (pos >= 2 && tail[pos - 1] == '-' && is_date_at(tail, pos)) {
      if (auto ext = extension_start(tail, pos + 10)) {
        return std::string(folder) + std::string(name.substr(0, marker)) + std::string(tail.substr(*ext));
      }
    }
    if (pos == 0) break;
  }
  return std::nullopt;
}

}  // namespace drel::sync
