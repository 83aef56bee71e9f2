#pragma once
// The service uses the library's user text of a store or engine error.
#include "drel-sync/errors/sync_error_text.h"

namespace drel::sync_service {

using sync::sync_error_text;

}  // namespace drel::sync_service
