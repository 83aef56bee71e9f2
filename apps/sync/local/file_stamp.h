#pragma once
// The file stamp of the platform library, under the names the user folder's code uses.
#include "drel-platform/file_stamp.h"

namespace drel::sync_service {

using platform::FileStamp;
using platform::kFileTimeTickNs;
using platform::nanoseconds_of;
using platform::nanoseconds_since_epoch;
using platform::stamp_of;

}  // namespace drel::sync_service
