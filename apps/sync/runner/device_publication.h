#pragma once
// Writing this device's own record to the store from the main thread.
namespace drel::sync_service {

struct Runner;

// Writes the own record when it changed and the runner may touch the store now: no round
// running, sync enabled, storage and both secrets present, the key confirmed for this
// library, the identity confirmed and a vendor account (if any) active. A failed write is
// logged and tried again by the next call.
void publish_device_info(Runner& runner);

}  // namespace drel::sync_service
