#pragma once
// Left only for the files that still include it: code includes
// drel-sync/errors/sync_error_text.h, where the text lives beside its error type.
#include "drel-sync/errors/sync_error_text.h"

namespace drel::sync_service {

using sync::sync_error_text;

}  // namespace drel::sync_service
