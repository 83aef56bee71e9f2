#pragma once
// Starting one vendor-service login: the authorization server's endpoints, the method's first
// step (loopback listener and authorize URL, the app's authorize URL, or a device code), then
// the thread "sync-login" that waits for the user and reports the outcome. Main thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sync/commands/command_result.h"

namespace drel::sync_service {

// Starts login `id` by `method` ("browser", "app" or "device"); the reply of login_start, or
// the user text of why it could not start. On success the runner's login job and status
// describe the new login.
CommandResult run_login(Runner& runner, std::uint64_t id, const std::string& method,
                        std::optional<std::string> expected_account);

// The device name the authorization server is told: the name the status shows without control
// characters, trimmed, at most 64 characters; else the machine name treated alike; else "本机".
std::string login_device_name(std::string_view display_name, const std::optional<std::string>& machine_name);

// The user text of a cancelled login.
std::string cancelled_login_text();

}  // namespace drel::sync_service
