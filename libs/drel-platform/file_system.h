#pragma once
// The file-system calls whose failures and timing tests must control. The real calls sit in
// FileSystem's own methods; a test derives from it and overrides the calls it wants to fail,
// pause or count (for example to kill a child process at the k-th change on disk).
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "drel-platform/unique_fd.h"
#include "drel-utils/bytes.h"

namespace drel::platform {

// A failed system call: its errno. text() is the system's message for it.
struct SysError {
  int code = 0;
  std::string text() const;
};
template <class T>
using SysResult = std::expected<T, SysError>;

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // openat(2); O_CLOEXEC is always added. Interrupted calls are repeated.
  virtual SysResult<UniqueFd> open_at(int dir_fd, const std::string& name, int flags, unsigned mode = 0666);
  // One write(2) call; returns the bytes accepted.
  virtual SysResult<std::size_t> write_some(int fd, utils::ByteView bytes);
  // One pwrite(2) call at `offset`, the descriptor's own offset left as it is.
  virtual SysResult<std::size_t> write_some_at(int fd, utils::ByteView bytes, std::uint64_t offset);
  virtual SysResult<void> sync(int fd);
  virtual SysResult<void> chmod_fd(int fd, unsigned mode);
  virtual SysResult<void> rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to);
  // unlinkat(2); flags 0 removes a file or link, AT_REMOVEDIR an empty folder.
  virtual SysResult<void> unlink_at(int dir_fd, const std::string& name, int flags);
  // linkat(2) without following links; never replaces an existing `to`.
  virtual SysResult<void> link_at(int from_dir, const std::string& from, int to_dir, const std::string& to);
  virtual SysResult<void> mkdir_at(int dir_fd, const std::string& name, unsigned mode = 0777);
  // fstatat(2); `follow` false gives the entry itself (a link reads as a link).
  virtual SysResult<struct stat> stat_at(int dir_fd, const std::string& name, bool follow);
  // fstat(2) of an open descriptor.
  virtual SysResult<struct stat> stat_fd(int fd);
};

// The real calls.
FileSystem& system_file_system();

// Writes all of `bytes` to an open descriptor (a file, a pipe), however many calls it takes.
// A write that accepts nothing fails with EIO rather than looping.
SysResult<void> write_all(int fd, utils::ByteView bytes, FileSystem& fs = system_file_system());
// The same from `offset` on, in place.
SysResult<void> write_all_at(int fd, utils::ByteView bytes, std::uint64_t offset,
                             FileSystem& fs = system_file_system());

}  // namespace drel::platform
