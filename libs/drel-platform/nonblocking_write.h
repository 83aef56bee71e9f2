#pragma once
// Writing into a pipe whose reader may be slow. A blocking write of many bytes returns only once
// the reader took them all, so a caller cannot tell a slow reader from one that stopped; on a
// non-blocking descriptor each write returns what fit, and the wait for room is the caller's.
#include <expected>
#include <functional>

#include "drel-platform/file_system.h"
#include "drel-utils/bytes.h"

namespace drel::platform {

// Sets O_NONBLOCK on the descriptor's open file (shared with its duplicates, not with the
// other end of a pipe).
SysResult<void> set_nonblocking(int fd);

// Writes all of `bytes` to a non-blocking descriptor, waiting while it is full however long
// that takes. `on_progress` is called each time some bytes went out and more are still to go.
// A write that accepts nothing fails with EIO rather than loop.
SysResult<void> write_all_nonblocking(int fd, utils::ByteView bytes, const std::function<void()>& on_progress,
                                      FileSystem& fs = system_file_system());

}  // namespace drel::platform
