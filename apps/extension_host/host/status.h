#pragma once
// The "status" frame: the only thing the host ever sends to the core.
#include "extension_host/host/host_state.h"

namespace drel::ext_host {

Status build_status(HostState& host);  // takes the registry lock
void write_status(HostState& host);    // a failed write is logged; the host goes on

}  // namespace drel::ext_host
