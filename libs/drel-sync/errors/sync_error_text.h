#pragma once
// The finished Chinese sentence shown to the user for a failed store or engine operation (in
// the status, command replies and the log). It differs from the error's own display, which
// prefixes a kind and is what the round keeps as the retry state's last error.
#include <string>

#include "drel-sync/errors/sync_error.h"

namespace drel::sync {

std::string sync_error_text(const SyncError& error);

}  // namespace drel::sync
