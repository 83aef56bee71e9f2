/*
 * Copies the group settings files of the user folder into a new time-stamped backup folder and
 * prunes the oldest ones. The files are scanned first, then a free name is chosen, and the copies
 * go into a hidden temporary folder that is renamed once it is complete. Choosing the name and
 * pruning share backup_sort_key, so both agree on which backup is the newest.
 */
#include "sync/commands/settings_backup.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <system_error>
#include <vector>

#include "drel-platform/system_error.h"
#include "drel-sync/keys/file_categories.h"
#include "drel-utils/fill.h"
#include "drel-utils/log.h"
#include "drel-utils/text.h"
#include "sync/commands/command_result.h"
#include "sync/commands/texts.h"

namespace drel::sync_service {
namespace {

namespace fs = std::filesystem;

// Length of what stamp() gives for a four-digit year: 8 date digits, a dash and 6 time digits.
constexpr std::size_t kStampLength = 15;
constexpr std::uint64_t kMaxSuffix = 999;

// The time is split in UTC, so the order of names does not depend on the local time zone: 90061
// gives "19700102-010101".
std::string stamp(std::int64_t now) {
  using namespace std::chrono;
  const sys_seconds at{seconds{now}};
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

// The link itself is examined, not its target, so a dangling link also counts as a taken name.
bool exists_entry(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// Keeps the file's relative path below the folder, creating parents as needed. A file that has
// vanished is a success.
std::expected<void, std::string> copy_into(const fs::path& folder, const std::string& path, sync::LocalStore& local) {
  const fs::path target = folder / fs::path(path);
  std::error_code error;
  fs::create_directories(target.parent_path(), error);
  if (error)
    return fail_with(command_text::kBackupDirFailed, utils::display_path(target.parent_path()), error.message());
  auto bytes = local.read_file(path);
  if (!bytes) return fail_with(command_text::kBackupFileFailed, path, bytes.error().text);
  if (!*bytes) return {};  // gone since the scan: nothing to keep
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>((*bytes)->data()), static_cast<std::streamsize>((*bytes)->size()));
  out.close();
  // Tested after close, because buffered bytes may fail to reach the disk only then; a failed open
  // ends here too.
  if (!out) return fail_with(command_text::kBackupFileFailed, path, platform::system_error_text(errno));
  return {};
}

void prune(const fs::path& dir, std::string& failure) {
  std::error_code error;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    std::error_code kind_error;
    // A link to a directory would pass the first test alone; it is neither counted nor deleted.
    if (!it->is_directory(kind_error) || it->is_symlink(kind_error)) continue;
    std::string name = it->path().filename().string();
    // Dot names are the temporary folders of unfinished backups and must not use up a kept place.
    if (!name.starts_with('.')) names.push_back(std::move(name));
  }
  if (error) {
    failure = utils::fill(command_text::kBackupListFailed, error.message());
    return;
  }
  std::ranges::sort(names, {}, backup_sort_key);
  if (names.size() <= kBackupsKept) return;
  // The oldest come first: with kBackupsKept + 2 names, indexes 0 and 1 are deleted. A folder that
  // cannot be deleted is skipped without an error.
  for (std::size_t i = 0; i + kBackupsKept < names.size(); ++i) fs::remove_all(dir / names[i], error);
}

}  // namespace

// Splits a name into stamp and number so that "-10" sorts after "-9", which plain text order would
// reverse. A bare stamp or an unusable suffix counts as 1. A name too short for a stamp, or with a
// character split at its end, is kept whole with 0.
std::pair<std::string, std::uint64_t> backup_sort_key(std::string_view name) {
  if (name.size() < kStampLength || utils::utf8_prefix(name, kStampLength).size() != kStampLength) {
    return {std::string(name), 0};
  }
  std::string_view rest = name.substr(kStampLength);
  std::uint64_t number = 1;
  if (rest.size() >= 2 && rest[0] == '-') {
    std::string_view digits = rest.substr(1);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole suffix must be digits that fit 32 bits; "-2x" or an overflow keeps the 1.
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) number = value;
  }
  return {std::string(name.substr(0, kStampLength)), number};
}

std::expected<fs::path, std::string> backup_local_settings(const fs::path& user_dir, sync::LocalStore& local,
                                                           std::int64_t now) {
  auto scanned = local.scan_files();
  if (!scanned) return std::unexpected(scanned.error().text);
  const fs::path dir = user_dir / fs::path(kBackupFolder);
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return fail_with(command_text::kBackupDirFailed, utils::display_path(dir), error.message());

  const std::string base = stamp(now);
  // Numbering starts after the highest backup of this second still there: a name freed by
  // pruning would sort before the kept ones, and the new backup would be pruned at once.
  std::uint64_t n = 1;
  // With just "-4" left of this second, n becomes 5. A listing error is passed over, as the search
  // for a free name below still avoids existing entries.
  for (fs::directory_iterator it(dir, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    auto [text, number] = backup_sort_key(it->path().filename().string());
    if (text == base && number >= n) n = number + 1;
  }
  std::string name = n == 1 ? base : fmt::format("{}-{}", base, n);
  for (; exists_entry(dir / name); name = fmt::format("{}-{}", base, n)) {
    if (++n > kMaxSuffix) break;
  }
  if (n > kMaxSuffix) return std::unexpected(std::string(command_text::kTooManyBackups));

  const fs::path temporary = dir / ("." + name + ".tmp");
  // Clears what an interrupted backup of the same name left; if it cannot be cleared,
  // create_directory returns false and the backup stops.
  fs::remove_all(temporary, error);
  if (!fs::create_directory(temporary, error) || error) {
    return fail_with(command_text::kBackupDirFailed, utils::display_path(temporary), error.message());
  }
  auto filled = [&]() -> std::expected<void, std::string> {
    for (const std::string& path : scanned->paths.rest()) {
      if (sync::file_category(path) != sync::FileCategory::Group) continue;
      if (auto copied = copy_into(temporary, path, local); !copied) return copied;
    }
    // The final name appears only after every copy succeeded, so a half-filled folder never passes
    // for a backup.
    fs::rename(temporary, dir / name, error);
    if (error) return fail_with(command_text::kBackupRenameFailed, error.message());
    return {};
  }();
  if (!filled) {
    fs::remove_all(temporary, error);
    return std::unexpected(filled.error());
  }

  std::string failure;
  // Runs after the rename, so an error from here leaves the new backup in place.
  prune(dir, failure);
  if (!failure.empty()) return std::unexpected(failure);
  utils::log_sync(command_text::kLogBackedUp);
  return dir / name;
}

}  // namespace drel::sync_service
