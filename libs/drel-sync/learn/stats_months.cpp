#include "drel-sync/learn/stats_months.h"

#include <fmt/format.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "drel-platform/file_system.h"
#include "drel-sync/ids.h"
#include "drel-sync/learn/learn_state_file.h"
#include "drel-sync/learn/peer_mirrors.h"
#include "drel-sync/learn/table_files.h"
#include "drel-sync/learn/texts.h"
#include "drel-utils/fill.h"
#include "drel-utils/log.h"
#include "drel-utils/path_segments.h"
#include "drel-utils/text.h"
#include "drel-utils/toml_precheck.h"

namespace drel::sync {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStatsLanePrefix = "stats/";

fs::path own_months_dir(const fs::path& user_folder) { return user_folder / "data" / "stats"; }
fs::path copies_dir(const fs::path& user_folder) { return own_months_dir(user_folder) / "devices"; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::vector<std::string> list_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) names.push_back(it->path().filename().string());
  return names;
}

std::string stats_write_failed(std::string_view device, std::string_view month, std::string_view why) {
  return utils::fill(learn_text::kPeerStatsWriteFailed, device, month, why);
}

// Copies one peer's months; returns the names it holds and counts files written.
std::set<std::string> copy_peer_months(const fs::path& mirror_stats, const fs::path& copies, const std::string& device,
                                       std::uint64_t& written, std::vector<std::string>& warnings) {
  std::set<std::string> names;
  for (const std::string& name : list_names(mirror_stats)) {
    if (!is_month_file_name(name)) continue;
    names.insert(name);
    auto bytes = read_file_if_exists(mirror_stats / name);
    if (!bytes || !*bytes) {
      warnings.push_back(stats_write_failed(device, name, bytes ? platform::SysError{ENOENT}.text() : bytes.error()));
      continue;
    }
    const fs::path copy = copies / name;
    auto existing = read_file_if_exists(copy);
    if (existing && *existing && **existing == **bytes) continue;
    if (auto saved = write_file_replacing(copy, **bytes); !saved) {
      warnings.push_back(stats_write_failed(device, name, saved.error()));
      continue;
    }
    ++written;
  }
  return names;
}

// The TOML reader's report: the position, the line with a caret under the column, the cause.
std::string toml_error_report(std::string_view text, std::size_t line_no, std::size_t column, std::string_view cause) {
  if (line_no == 0) return std::string(cause);
  std::vector<std::string_view> lines = utils::split_lines(text);
  std::string_view line = line_no <= lines.size() ? lines[line_no - 1] : std::string_view();
  const std::string number = std::to_string(line_no);
  const std::string gutter(number.size(), ' ');
  std::string report = fmt::format("TOML parse error at line {}, column {}\n", line_no, column);
  report += gutter + " |\n" + number + " | " + std::string(line) + "\n";
  report += gutter + " | " + std::string(column > 0 ? column - 1 : 0, ' ') + "^\n";
  report += cause;
  return report;
}

}  // namespace

bool is_month_file_name(std::string_view name) {
  if (name.size() != 12 || !name.ends_with(".toml") || name[4] != '-') return false;
  return is_digit(name[0]) && is_digit(name[1]) && is_digit(name[2]) && is_digit(name[3]) && is_digit(name[5]) &&
         is_digit(name[6]);
}

std::expected<std::map<std::string, utils::Bytes>, std::string> list_stats_months(const fs::path& user_folder) {
  std::map<std::string, utils::Bytes> months;
  const fs::path folder = own_months_dir(user_folder);
  for (const std::string& name : list_names(folder)) {
    if (!is_month_file_name(name)) continue;
    auto bytes = read_file_if_exists(folder / name);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) continue;  // vanished in between
    months.emplace(std::string(kStatsLanePrefix) + name, std::move(**bytes));
  }
  return months;
}

std::uint64_t write_peer_stats(const LearnContext& context, const LearnState& state,
                               std::vector<std::string>& warnings) {
  if (!context.content.stats) {
    remove_other_devices_stats(context.userdata_dir);
    return 0;
  }
  const fs::path copies = copies_dir(context.userdata_dir);
  const fs::path dir = learn_state_dir(context.state_dir, context.library);
  std::uint64_t written = 0;
  for (const auto& [device, gen] : state.peer_seen) {
    if (!is_valid_device_id(device)) continue;
    const fs::path peer_copies = copies / device;
    std::set<std::string> names = copy_peer_months(
        utils::join_relative_path(peer_mirror_dir(dir, device, gen), "stats"), peer_copies, device, written, warnings);
    for (const std::string& name : list_names(peer_copies)) {
      if (names.contains(name)) continue;
      std::error_code ignored;
      fs::remove(peer_copies / name, ignored);  // a sub-folder that is not empty stays
    }
    if (names.empty()) {
      std::error_code ignored;
      fs::remove(peer_copies, ignored);  // only when empty
    }
  }
  for (const std::string& name : list_names(copies)) {
    if (state.peer_seen.contains(name)) continue;
    std::error_code ignored;
    fs::remove_all(copies / name, ignored);
  }
  return written;
}

void remove_other_devices_stats(const fs::path& user_folder) {
  const fs::path folder = copies_dir(user_folder);
  std::error_code error;
  const bool existed = fs::symlink_status(folder, error).type() != fs::file_type::not_found;
  if (!existed) return;
  fs::remove_all(folder, error);
  if (error) {
    utils::log_sync(utils::fill(learn_text::kPeerStatsRemoveFailed, utils::display_path(folder), error.message()));
    return;
  }
  utils::log_sync(learn_text::kPeerStatsRemoved);
}

std::expected<toml::table, std::string> parse_stats_month(utils::ByteView bytes) {
  std::string_view text = utils::as_text(bytes);
  if (!utils::is_valid_utf8(text)) return std::unexpected(std::string(learn_text::kNotUtf8));
  // Months come from peers and the store: the TOML reader only gets texts it handles soundly
  // (no runaway nesting, no non-ASCII characters outside strings).
  if (auto checked = utils::precheck_toml(text); !checked) {
    const bool placed = checked.error().refusal != utils::TomlRefusal::TooLarge;
    return std::unexpected(
        toml_error_report(text, placed ? checked.error().line : 0, checked.error().column, checked.error().cause()));
  }
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& error) {
    const auto& where = error.source().begin;
    return std::unexpected(toml_error_report(text, where.line, where.column, error.description()));
  }
}

}  // namespace drel::sync
