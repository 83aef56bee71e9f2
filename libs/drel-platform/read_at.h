#pragma once
// Reading a piece of an open file at an offset, without moving the descriptor's position: a
// search through a large sorted file reads a few lines of it instead of all of it.
#include <cstdint>
#include <span>

#include "drel-platform/file_system.h"

namespace drel::platform {

// Fills `into` from `offset` on, as far as the file goes: the count is short only at its end.
SysResult<std::size_t> read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> into);

}  // namespace drel::platform
