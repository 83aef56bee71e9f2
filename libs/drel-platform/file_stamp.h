#pragma once
// What stat tells of a file that changes whenever its content does: size, modification and
// change times (nanoseconds) and inode. The change time cannot be set back by any program, so
// an edit that restores the old modification time still shows.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>

namespace drel::platform {

struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t inode = 0;
  std::int64_t ctime_ns = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The coarsest step of file times in common use (FAT keeps modification times in 2 s steps).
inline constexpr std::int64_t kFileTimeTickNs = 2'000'000'000;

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

// Whether a stamp taken at `seen_ns` (wall clock, taken before the stat) still tells that the
// file is unchanged when it shows the same stamp now: a write after that moment gets times no
// earlier than a tick before it, so only times older than that are trusted.
inline bool stamp_settled(const FileStamp& stamp, std::int64_t seen_ns) {
  const std::int64_t settled_before = seen_ns - kFileTimeTickNs;
  return stamp.mtime_ns < settled_before && stamp.ctime_ns < settled_before;
}

}  // namespace drel::platform
