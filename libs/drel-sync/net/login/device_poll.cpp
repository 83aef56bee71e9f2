#include "drel-sync/net/login/device_poll.h"

#include <algorithm>
#include <limits>
#include <variant>

#include "drel-platform/secret_buffer.h"
#include "drel-sync/net/login/login_account.h"
#include "drel-sync/net/login/login_failure.h"
#include "drel-sync/net/login/oauth_client.h"
#include "drel-sync/net/login/texts.h"

namespace drel::sync {
namespace {

constexpr std::uint64_t kSlowDownStep = 5;
constexpr std::uint64_t kBackoffCap = 60;
// The longest single sleep; the server's interval is not trusted to fit a clock's range.
constexpr std::uint64_t kLongestSleep = 86'400;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// After a server error or a network failure: double, but not past 60 s; a wait already
// above 60 s (raised by "slow_down") stays.
std::uint64_t backed_off(std::uint64_t wait) {
  return std::max(wait, std::min(saturating_add(wait, wait), kBackoffCap));
}

LoginOutcome failed(LoginError error) { return std::unexpected(std::move(error)); }

}  // namespace

DevicePollJob::~DevicePollJob() { platform::wipe(device_code); }

LoginOutcome poll_device_token(DevicePollJob job) {
  std::shared_ptr<LoginCancel> cancel = job.cancel ? job.cancel : std::make_shared<LoginCancel>();
  const PollWait sleep =
      job.wait ? job.wait
               : PollWait([](LoginCancel& signal, std::chrono::seconds wait) { return signal.wait_for(wait); });
  LoginTransport& transport = *job.transport;
  if (cancel->cancelled()) return failed(LoginError::of(LoginError::Kind::Cancelled));

  std::uint64_t wait = std::max<std::uint64_t>(job.interval, 1);
  std::uint64_t elapsed = 0;  // the waits only, not the time spent in requests
  for (;;) {
    if (elapsed >= job.expires_in) return failed(LoginError::of(LoginError::Kind::ExpiredToken));
    sleep(*cancel, std::chrono::seconds(static_cast<std::int64_t>(std::min(wait, kLongestSleep))));
    elapsed = saturating_add(elapsed, wait);
    if (cancel->cancelled()) return failed(LoginError::of(LoginError::Kind::Cancelled));

    // Built in place: the copy a list of pairs would make of the device code goes unwiped.
    FormPairs pairs;
    pairs.reserve(3);
    pairs.emplace_back("grant_type", "urn:ietf:params:oauth:grant-type:device_code");
    pairs.emplace_back("device_code", job.device_code);
    pairs.emplace_back("client_id", login_text::kClientId);
    TokenReply reply = post_token_form(job.token_endpoint, pairs, true, transport);
    platform::wipe(pairs[1].second);

    if (auto* json = std::get_if<TokenJson>(&reply)) {
      auto grant = parse_token_response(*json);
      if (!grant) return failed(std::move(grant.error()));
      return finish_with_account_check(job.service_base_url, std::move(*grant), transport);
    }
    if (auto* refusal = std::get_if<TokenOAuthError>(&reply)) {
      if (refusal->error == "slow_down") {
        wait = saturating_add(wait, kSlowDownStep);
      } else if (refusal->error != "authorization_pending") {
        return failed(map_login_error(refusal->error, refusal->error_description));
      }
    } else if (std::holds_alternative<TokenRetryable>(reply)) {
      wait = backed_off(wait);
    } else {
      return failed(std::move(std::get<TokenRejected>(reply).error));
    }
    if (cancel->cancelled()) return failed(LoginError::of(LoginError::Kind::Cancelled));
  }
}

}  // namespace drel::sync
