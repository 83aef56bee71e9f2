#include "drel-sync/net/sync_warning.h"

#include "drel-utils/log.h"

namespace drel::sync {

// One whole line under the log's lock, its text escaped as every log line's is.
void write_sync_warning(std::string_view text) { utils::warn_library(text); }

}  // namespace drel::sync
