#pragma once
// The status the core shows, built from the runner and sent only when it changed.
#include <cstdint>
#include <optional>
#include <string>

#include "drel-sync-ipc/messages.h"

namespace drel::sync_service {

struct Runner;

// Reads the runner only (and the machine name for the display name).
ipc::SyncStatus build_status(const Runner& runner);
// Builds the status and sends it when it differs from the last one sent.
void publish_status(Runner& runner);

ipc::LoginStatus new_login_status(std::uint64_t id, std::string method, std::string url, std::int64_t expires_at);
// The recorded halt is another device's use of this device's id.
bool is_device_id_collision(const Runner& runner);

}  // namespace drel::sync_service
