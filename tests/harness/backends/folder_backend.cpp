/*
 * Stores objects as regular files under root_ and reads them back by key. Operations on a single
 * key first turn it into a path through path_of, so a refused key fails before the disk is
 * touched; list goes the other way, walking the tree and deriving keys from relative paths. No
 * index is kept in memory: the files themselves are the only state besides the root. A missing
 * object is an empty result, not an error.
 */
#include "backends/folder_backend.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <system_error>

namespace drel::test {
namespace fs = std::filesystem;

namespace {

// Temporaries carry this marker so listings can skip objects still being written.
constexpr std::string_view kTempMarker = ".folder-backend-tmp-";

// Applied to one part of a key between slashes. Refusing the marker keeps a caller from storing an
// object that list would skip or that a later put could overwrite with its temporary.
bool is_safe_segment(std::string_view segment) {
  return !segment.empty() && segment != "." && segment != ".." && !segment.starts_with(kTempMarker);
}

// Whole seconds since the epoch; the fraction is dropped. A failed stat, for instance on a file
// deleted meanwhile, gives no time rather than an error.
std::optional<std::int64_t> modified_of(const fs::path& path) {
  struct ::stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::int64_t>(info.st_mtim.tv_sec);
}

sync::StorageError io_error(std::string_view what, std::string_view key, const std::error_code& ec) {
  return sync::StorageError::fatal(std::string(what) + " " + std::string(key) + ": " + ec.message());
}

}  // namespace

FolderBackend::FolderBackend(fs::path root) : root_(std::move(root)) {}

// Checks the key segment by segment while building the path. "a//b" gives "a", then an empty
// segment, and is refused; a leading or trailing slash fails the same way. A backslash separates
// directories on some platforms and a NUL would end the name early in system calls, so both are
// refused up front.
sync::StorageResult<fs::path> FolderBackend::path_of(std::string_view key) const {
  if (key.empty() || key.find('\\') != std::string_view::npos || key.find('\0') != std::string_view::npos) {
    return std::unexpected(sync::StorageError::fatal("unsafe key"));
  }
  fs::path path = root_;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = key.find('/', start);
    std::string_view segment = key.substr(start, slash == std::string_view::npos ? key.npos : slash - start);
    if (!is_safe_segment(segment)) return std::unexpected(sync::StorageError::fatal("unsafe key"));
    path /= std::string(segment);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return path;
}

sync::StorageResult<std::vector<sync::ObjectEntry>> FolderBackend::list(std::string_view prefix) {
  std::vector<sync::ObjectEntry> out;
  std::error_code ec;
  if (!fs::exists(root_, ec)) return out;
  fs::recursive_directory_iterator it(root_, ec), end;
  if (ec) return std::unexpected(io_error("list", prefix, ec));
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(io_error("list", prefix, ec));
    if (!it->is_regular_file(ec)) continue;
    // generic_string writes forward slashes, so the key has the form path_of accepts.
    std::string key = it->path().lexically_relative(root_).generic_string();
    if (!key.starts_with(prefix) || it->path().filename().string().starts_with(kTempMarker)) continue;
    out.push_back({key, static_cast<std::uint64_t>(it->file_size(ec)), modified_of(it->path())});
  }
  // Directory iteration has no defined order; sorting makes the result repeatable.
  std::ranges::sort(out, {}, &sync::ObjectEntry::key);
  return out;
}

sync::StorageResult<std::optional<utils::Bytes>> FolderBackend::get(std::string_view key) {
  auto path = path_of(key);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // A directory that merely holds deeper keys is no object, so it reads as absent.
  if (!fs::is_regular_file(*path, ec)) return std::optional<utils::Bytes>{};
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::optional<utils::Bytes>{};
  utils::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(sync::StorageError::fatal("read " + std::string(key)));
  return std::optional<utils::Bytes>{std::move(bytes)};
}

sync::StorageResult<void> FolderBackend::put(std::string_view key, utils::ByteView bytes) {
  auto path = path_of(key);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(io_error("mkdir for", key, ec));
  // Shared by all instances in the process, so two backends over one root, or two threads, get
  // different temporary names.
  static std::atomic<unsigned> counter{0};
  fs::path temp = path->parent_path() / (std::string(kTempMarker) + std::to_string(counter++));
  {
    // Closed at the end of this block, before the rename; the explicit flush brings out a write
    // error while the old object is still in place.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) {
      fs::remove(temp, ec);
      return std::unexpected(sync::StorageError::fatal("write " + std::string(key)));
    }
  }
  fs::rename(temp, *path, ec);
  if (ec) {
    // A separate code keeps ec holding the reason the rename failed.
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(io_error("rename", key, ec));
  }
  return {};
}

sync::StorageResult<void> FolderBackend::remove(std::string_view key) {
  auto path = path_of(key);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // With "a/b" stored, "a" is a directory and no object, yet fs::remove would delete it once
  // empty. For a missing file fs::remove sets no error, so deleting twice succeeds.
  if (fs::is_directory(*path, ec)) return {};
  fs::remove(*path, ec);
  if (ec) return std::unexpected(io_error("delete", key, ec));
  return {};
}

sync::StorageResult<std::optional<sync::ObjectEntry>> FolderBackend::stat(std::string_view key) {
  auto path = path_of(key);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  if (!fs::is_regular_file(*path, ec)) return std::optional<sync::ObjectEntry>{};
  auto size = fs::file_size(*path, ec);
  // The file may vanish after the check above; that counts as absent.
  if (ec) return std::optional<sync::ObjectEntry>{};
  return std::optional<sync::ObjectEntry>{sync::ObjectEntry{std::string(key), size, modified_of(*path)}};
}

sync::StorageResult<void> FolderBackend::probe() { return sync::write_read_delete_probe(*this); }

}  // namespace drel::test
