#pragma once
// The user text of each storage error kind, shown in the status, replies and usage report.
#include <string>

#include "drel-sync/errors/storage_error.h"

namespace drel::sync {

std::string storage_error_message(const StorageError& error);

}  // namespace drel::sync
