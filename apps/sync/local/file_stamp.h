#pragma once
// What stat tells of a file that changes whenever its content does: size, modification and
// change times (nanoseconds) and inode. The change time cannot be set back by any program, so
// an edit that restores the old modification time still shows.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>

namespace drel::sync_service {

struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t inode = 0;
  std::int64_t ctime_ns = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

inline std::int64_t nanoseconds_of(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

inline std::int64_t nanoseconds_since_epoch(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

inline FileStamp stamp_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_size), nanoseconds_of(st.st_mtim), static_cast<std::uint64_t>(st.st_ino),
          nanoseconds_of(st.st_ctim)};
}

}  // namespace drel::sync_service
