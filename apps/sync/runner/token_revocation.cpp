/*
 * Hands access tokens to the configured revocation function on separate threads, so a slow call
 * does not run on the caller's thread. All paths share one thread body that owns its data; they
 * differ in whether the thread is joined here, returned or detached. With no revocation function,
 * tokens are only wiped.
 */
#include "sync/runner/token_revocation.h"

#include "drel-platform/named_thread.h"
#include "drel-platform/secret_buffer.h"
#include "drel-utils/fill.h"
#include "drel-utils/log.h"
#include "sync/runner/runner.h"

namespace drel::sync_service {
namespace {

// The body of a revocation thread: owns its copies, wipes the token when done.
std::function<void()> revocation(const Runner& runner, std::string token) {
  // Copies the function and the address, so a detached thread never reaches back into the runner.
  return [revoke = runner.config.revoke_token, url = runner.config.service_url, token = std::move(token)]() mutable {
    revoke(url, token);
    platform::wipe(token);
  };
}

}  // namespace

void revoke_tokens_and_wait(const Runner& runner, std::vector<std::string> tokens) {
  if (!runner.config.revoke_token) {
    for (std::string& token : tokens) platform::wipe(token);
    return;
  }
  // Joining happens in the jthread destructors, when this vector goes out of scope at the end of
  // the function.
  std::vector<std::jthread> workers;
  for (std::string& token : tokens) {
    try {
      workers.emplace_back(revocation(runner, std::move(token)));
    } catch (const std::system_error& e) {
      // Best effort like every revocation: the caller's work goes on without it.
      utils::log_sync(utils::fill(kRevokeThreadFailedText, e.what()));
    }
    // A moved-from string may still hold characters, so the source is wiped too.
    platform::wipe(token);
  }
}

std::optional<std::thread> start_revoke_thread(const Runner& runner, std::string token) {
  if (!runner.config.revoke_token) {
    platform::wipe(token);
    return std::nullopt;
  }
  auto started = platform::start_named_thread("sync-revoke", revocation(runner, std::move(token)));
  platform::wipe(token);
  if (!started) {
    utils::log_sync(utils::fill(kRevokeThreadFailedText, started.error()));
    return std::nullopt;
  }
  return std::move(*started);
}

void spawn_revoke_thread(const Runner& runner, std::string token) {
  if (auto thread = start_revoke_thread(runner, std::move(token))) thread->detach();
}

}  // namespace drel::sync_service
