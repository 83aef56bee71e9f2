#pragma once
// Revocations the caller waits for: clear_config and the stop give tokens back to the vendor
// service before they go on. (Fire-and-forget revocations are spawn_revoke_thread's.)
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace drel::sync_service {

struct Runner;

// Revokes every token, one worker thread each, and returns when all have finished. An empty
// list returns at once. A worker that cannot start leaves its token unrevoked (logged).
void revoke_tokens_and_wait(const Runner& runner, std::vector<std::string> tokens);

// Starts "sync-revoke" for `token` and hands back the thread for the caller to join; none
// (logged) when it cannot start or no revocation is wired in.
std::optional<std::thread> start_revoke_thread(const Runner& runner, std::string token);

}  // namespace drel::sync_service
