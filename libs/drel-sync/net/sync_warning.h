#pragma once
// Warnings of the sync library go straight to standard error as "[drel-sync] {text}", without
// the service's time stamp, so they also appear when the library runs outside the service.
#include <string_view>

namespace drel::sync {

void write_sync_warning(std::string_view text);

}  // namespace drel::sync
