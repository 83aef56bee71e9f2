#pragma once
// Giving vendor access tokens back to the service: fire and forget, or waited for where
// clear_config and the stop give tokens back before they go on.
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace drel::sync_service {

struct Runner;

inline constexpr std::string_view kRevokeThreadFailedText = "无法启动吊销令牌线程: {}";

// Revokes a vendor access token on the thread "sync-revoke"; the token is dropped when no
// revocation is available or the thread cannot start.
void spawn_revoke_thread(const Runner& runner, std::string token);

// Revokes every token, one worker thread each, and returns when all have finished. An empty
// list returns at once. A worker that cannot start leaves its token unrevoked (logged).
void revoke_tokens_and_wait(const Runner& runner, std::vector<std::string> tokens);

// Starts "sync-revoke" for `token` and hands back the thread for the caller to join; none
// (logged) when it cannot start or no revocation is wired in.
std::optional<std::thread> start_revoke_thread(const Runner& runner, std::string token);

}  // namespace drel::sync_service
