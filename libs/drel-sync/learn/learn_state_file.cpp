#include "drel-sync/learn/learn_state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <system_error>

#include "drel-platform/atomic_file.h"
#include "drel-platform/durable_file.h"
#include "drel-platform/file_stamp.h"
#include "drel-platform/free_memory.h"
#include "drel-platform/whole_file.h"
#include "drel-sync/learn/texts.h"
#include "drel-utils/codec.h"
#include "drel-utils/fill.h"
#include "drel-utils/sha256.h"

namespace drel::sync {
namespace {

struct LibraryParts {
  std::string_view id;   // before the last line feed (the whole text when there is none)
  std::string_view key;  // after it (empty when there is none)
};

LibraryParts split_library(std::string_view library) {
  const std::size_t lf = library.rfind('\n');
  if (lf == std::string_view::npos) return {library, {}};
  return {library.substr(0, lf), library.substr(lf + 1)};
}

std::atomic<std::uint64_t> saves_made{0};
std::atomic<std::uint64_t> loads_made{0};

// Per state file, where the last save of this process put the digits of "last_ok", and the
// file as that save left it.
struct LastOkOnDisk {
  platform::FileStamp file;
  LastOkPlace place;
};
std::mutex last_ok_lock;
// Both by the file's path as learn_state_dir spells it, compared as text: asked for several times
// a round, a comparison of paths part by part costs more than the rest of the lookup.
std::map<std::string, LastOkOnDisk, std::less<>> last_ok_on_disk;
// Saves begun per state file, under the same lock.
std::map<std::string, std::uint64_t, std::less<>> saves_of_file;

// The state file the last rewrite of last_ok wrote to, held open for the next one, under the
// same lock: a rewrite each round then costs no open and close. Only the file whose name still
// leads to it, as that rewrite left it, is written through it. One file at a time: a process
// syncs one library, and a test making many must not pile up descriptors.
struct HeldStateFile {
  std::string path;
  platform::UniqueFd fd;
  dev_t device = 0;
};
HeldStateFile held_state_file;

void drop_held_state_file(std::string_view path) {
  if (held_state_file.path != path) return;
  held_state_file.fd.reset();
  held_state_file.path.clear();
}

std::optional<platform::FileStamp> stamp_now(platform::FileSystem& fs, const std::filesystem::path& file) {
  auto info = fs.stat_at(AT_FDCWD, file.string(), true);
  if (!info) return std::nullopt;
  return platform::stamp_of(*info);
}

// A write within one sector of the disk lands whole or not at all: the digits are then either
// the old ones or the new ones, never a mix.
constexpr std::uint64_t kSectorBytes = 512;

std::string save_failed(std::string_view why) { return utils::fill(learn_text::kStateSaveFailed, why); }

std::optional<struct timespec> modified_time(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return std::nullopt;
  return info.st_mtim;
}

bool later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The descriptor a rewrite of last_ok writes through: the file by its name, as `expected` (the
// stamp the last write of this process left). Held open from one rewrite to the next; the name
// is looked at each time and must still lead to the file held, as left, or the file is opened
// anew. The file opened is the one compared: one replaced since, or that cannot be opened, gets
// a whole save. Not blocking: whatever took the file's name must not hold the round. None when
// the file by its name is not as expected. `named`: the caller's look at it by its name.
std::optional<int> file_to_rewrite(platform::FileSystem& fs, const std::string& target,
                                   const platform::FileStamp& expected,
                                   const std::optional<platform::FileStamp>& named) {
  if (held_state_file.fd && held_state_file.path == target) {
    // The held file keeps its inode number taken: a file by the name with that number (on the
    // same device, where the look is taken here) is the one held.
    if (named) {
      if (*named == expected) return held_state_file.fd.get();
    } else if (auto seen = fs.stat_at(AT_FDCWD, target, true);
               seen && seen->st_dev == held_state_file.device && platform::stamp_of(*seen) == expected) {
      return held_state_file.fd.get();
    }
    drop_held_state_file(target);
    return std::nullopt;
  }
  auto fd = fs.open_at(AT_FDCWD, target, O_WRONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  auto opened = fs.stat_fd(fd->get());
  if (!opened || platform::stamp_of(*opened) != expected) return std::nullopt;
  held_state_file = HeldStateFile{target, std::move(*fd), opened->st_dev};
  return held_state_file.fd.get();
}

}  // namespace

std::string learn_name_hash(std::string_view text) { return utils::sha256_hex(utils::as_bytes(text)).substr(0, 12); }

std::filesystem::path learn_state_dir(const std::filesystem::path& state_dir, std::string_view library) {
  // Asked for many times a round, nearly always for one library and folder: the folder is kept.
  thread_local std::string last_library;
  thread_local std::string last_name;
  thread_local std::string last_state_dir;
  thread_local std::filesystem::path last_dir;
  if (last_name.empty() || library != last_library) {
    LibraryParts parts = split_library(library);
    last_name = learn_name_hash(parts.id) + "-" + learn_name_hash(parts.key);
    last_library = library;
    last_state_dir.clear();
  }
  if (last_state_dir.empty() || state_dir.native() != last_state_dir) {
    last_dir = state_dir / kLearnFolderName / last_name;
    last_state_dir = state_dir.native();
  }
  return last_dir;
}

const std::filesystem::path& learn_state_file(const std::filesystem::path& state_dir, std::string_view library) {
  thread_local std::string last_state_dir;
  thread_local std::string last_library;
  thread_local std::filesystem::path last_file;
  if (last_file.empty() || state_dir.native() != last_state_dir || library != last_library) {
    last_file = learn_state_dir(state_dir, library) / kLearnStateFileName;
    last_state_dir = state_dir.native();
    last_library = library;
  }
  return last_file;
}

std::expected<LearnState, std::string> load_learn_state(const std::filesystem::path& file) {
  loads_made.fetch_add(1, std::memory_order_relaxed);
  // Read as it comes: the large texts are held once, in the state, never beside the file's text.
  auto pieces = platform::FilePieces::open(file);
  if (!pieces) return std::unexpected(pieces.error().text());
  if (!*pieces) return LearnState{};
  auto state = learn_state_from_pieces([&] { return (*pieces)->next(); });
  if (auto read = (*pieces)->finish(); !read) return std::unexpected(read.error().text());
  return state;
}

std::expected<LearnState, std::string> load_own_learn_state(const LearnContext& context) {
  auto state = load_learn_state(learn_state_dir(context.state_dir, context.library) / kLearnStateFileName);
  // Reading a large state leaves the reader's passing allocations freed but resident, and the
  // round that follows takes its large blocks elsewhere: the pages go back before it starts.
  platform::return_free_memory();
  if (!state) return std::unexpected(utils::fill(learn_text::kStateReadFailed, state.error()));
  if (state->library.empty()) {
    state->library = context.library;
  } else if (state->library != context.library) {
    return std::unexpected(std::string(learn_text::kStateOtherLibrary));
  }
  return state;
}

bool learn_state_exists(const std::filesystem::path& state_dir, std::string_view library) {
  struct stat info {};
  const std::filesystem::path file = learn_state_dir(state_dir, library) / kLearnStateFileName;
  if (::stat(file.c_str(), &info) != 0) return false;
  return !S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode);
}

std::optional<LearnState> find_previous_learn_state(const std::filesystem::path& state_dir, std::string_view library) {
  const std::filesystem::path own = learn_state_dir(state_dir, library);
  const std::string prefix = learn_name_hash(split_library(library).id) + "-";
  std::error_code error;
  std::filesystem::directory_iterator it(state_dir / kLearnFolderName, error);
  if (error) return std::nullopt;
  std::optional<LearnState> found;
  struct timespec found_at {};
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    const std::filesystem::path folder = it->path();
    if (folder == own || !folder.filename().string().starts_with(prefix)) continue;
    const std::filesystem::path file = folder / kLearnStateFileName;
    auto at = modified_time(file);
    if (!at) continue;
    auto state = load_learn_state(file);
    if (!state) continue;
    if (split_library(state->library).id != split_library(library).id || state->library == library) continue;
    if (!found || later(*at, found_at)) {
      found = std::move(*state);
      found_at = *at;
    }
  }
  return found;
}

std::expected<void, std::string> save_learn_state(const LearnContext& context, const LearnState& state,
                                                  platform::FileSystem& fs) {
  // Counted before anything is written: a save that fails half way may still have replaced the file.
  saves_made.fetch_add(1, std::memory_order_relaxed);
  const std::filesystem::path folder = learn_state_dir(context.state_dir, context.library);
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(save_failed(error.message()));
  const std::filesystem::path target = folder / kLearnStateFileName;
  if (!target.has_filename()) return std::unexpected(save_failed(learn_text::kNoFileName));
  const std::filesystem::path temp = folder / ("." + target.filename().string() + ".tmp");
  {
    const std::lock_guard hold(last_ok_lock);
    last_ok_on_disk.erase(target.native());
    drop_held_state_file(target.native());
    ++saves_of_file[target.native()];
  }
  LastOkPlace place;
  auto fill = [&](const platform::PieceSink& sink) {
    platform::SysResult<void> result;
    place = write_learn_state_text(state, [&](std::string_view piece) {
      if (result) result = sink(utils::as_bytes(piece));
    });
    return result;
  };
  if (auto written = platform::write_synced_pieces(fs, temp, platform::CreateMode::Truncate, fill); !written) {
    return std::unexpected(save_failed(written.error().text()));
  }
  if (auto renamed = platform::rename_durably(fs, temp, target); !renamed) {
    (void)fs.unlink_at(AT_FDCWD, temp.string(), 0);
    return std::unexpected(save_failed(renamed.error().text()));
  }
  if (auto stamp = stamp_now(fs, target)) {
    const std::lock_guard hold(last_ok_lock);
    last_ok_on_disk[target.native()] = LastOkOnDisk{*stamp, place};
  }
  return {};
}

std::expected<bool, std::string> save_learn_state_last_ok(const LearnContext& context, const LearnState& state,
                                                          platform::FileSystem& fs,
                                                          const std::optional<platform::FileStamp>& named) {
  const std::string& target = learn_state_file(context.state_dir, context.library).native();
  const std::string digits = std::to_string(state.last_ok);
  const std::lock_guard hold(last_ok_lock);
  // Only the file as this process's last save of it left it, with the digits as long as there.
  auto known = last_ok_on_disk.find(target);
  if (known == last_ok_on_disk.end() || known->second.place.digits != digits.size()) return false;
  const std::uint64_t at = known->second.place.offset;
  if (at / kSectorBytes != (at + digits.size() - 1) / kSectorBytes) return false;
  auto fd = file_to_rewrite(fs, target, known->second.file, named);
  if (!fd) return false;
  saves_made.fetch_add(1, std::memory_order_relaxed);
  ++saves_of_file[target];
  auto fail = [&](const platform::SysError& error) {
    last_ok_on_disk.erase(known);
    drop_held_state_file(target);
    return std::unexpected(save_failed(error.text()));
  };
  if (auto written = platform::write_all_at(*fd, utils::as_bytes(digits), at, fs); !written) {
    return fail(written.error());
  }
  // Not synced: last_ok only spaces the automatic rounds, and a power cut that loses the new
  // digits (the sector holds the old ones or the new) costs one learning round more.
  auto stamp = fs.stat_fd(*fd);
  if (!stamp) return fail(stamp.error());
  known->second.file = platform::stamp_of(*stamp);
  return true;
}

std::optional<platform::FileStamp> learn_state_stamp_written(std::string_view file) {
  const std::lock_guard hold(last_ok_lock);
  auto found = last_ok_on_disk.find(file);
  if (found == last_ok_on_disk.end()) return std::nullopt;
  return found->second.file;
}

std::uint64_t learn_state_saves() { return saves_made.load(std::memory_order_relaxed); }

std::uint64_t learn_state_loads() { return loads_made.load(std::memory_order_relaxed); }

std::uint64_t learn_state_saves_of(std::string_view file) {
  const std::lock_guard hold(last_ok_lock);
  auto found = saves_of_file.find(file);
  return found != saves_of_file.end() ? found->second : 0;
}

std::expected<std::string, std::string> ensure_owner_nonce(const LearnContext& context, LearnState& state,
                                                           platform::Random& random) {
  if (!state.owner_nonce.empty()) return state.owner_nonce;
  std::array<std::uint8_t, 16> bytes{};
  random.fill(bytes);
  state.owner_nonce = utils::hex_encode(bytes);
  if (auto saved = save_learn_state(context, state); !saved) return std::unexpected(saved.error());
  return state.owner_nonce;
}

std::expected<void, std::string> write_file_replacing(const std::filesystem::path& target, utils::ByteView bytes,
                                                      platform::FileSystem& fs) {
  if (target.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    if (error) return std::unexpected(error.message());
  }
  const std::filesystem::path temp = platform::temp_path_beside(target, platform::kTempSuffix);
  auto discard = [&] { (void)fs.unlink_at(AT_FDCWD, temp.string(), 0); };
  if (auto written = platform::write_synced(fs, temp, bytes, platform::CreateMode::Exclusive); !written) {
    discard();
    return std::unexpected(written.error().text());
  }
  if (auto renamed = platform::rename_durably(fs, temp, target); !renamed) {
    discard();
    return std::unexpected(renamed.error().text());
  }
  return {};
}

}  // namespace drel::sync
