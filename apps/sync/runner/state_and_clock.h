#pragma once
// What nearly every act on the runner uses: writing its sync state and reading its wall clock.
#include <cstdint>

namespace drel::sync_service {

struct Runner;

// The wall clock of the runner in whole Unix seconds (0 before 1970).
std::uint64_t wall_secs(const Runner& runner);

// Writes "state.json" unless saving is blocked or the file could not be read at start.
void save_sync_state(const Runner& runner);

}  // namespace drel::sync_service
