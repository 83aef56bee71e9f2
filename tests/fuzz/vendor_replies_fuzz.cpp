// The vendor backend reading the vendor service's replies: the listing's pages, the usage,
// the signing of transfers, and the transfers to the signed URLs, over an HTTP reply source
// that plays both servers. The first byte picks the operation; the rest is the replies in
// the order the requests go out, separated by NUL bytes. A reply's first byte picks its
// status (or a transport failure), the rest is its body. When the replies run out, the
// server is unreachable.
//
// Whatever the replies: every operation ends, the access token goes only to the service's
// own API, no request that goes out has a CR, LF or NUL in its method, URL or headers (a
// signed URL or header from the service must not split the request), and a download hands
// back exactly the body the store sent.
#include <curl/curl.h>

#include <deque>

#include "drel-platform/testing/manual_clock.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/net/official/official_backend.h"
#include "drel-utils/log.h"
#include "fuzz_input.h"

namespace {

namespace sync = drel::sync;

constexpr std::string_view kBaseUrl = "https://sync.vendor.example";
constexpr std::string_view kToken = "token-3f9a1c77e2";

struct Reply {
  long status = 0;
  int transport = CURLE_OK;
  bool head_complete = true;
  std::vector<sync::HttpHeader> headers;
};

Reply reply_kind(std::uint8_t selector) {
  switch (selector % 13) {
    case 0:
    case 1:
    case 2: return {200};
    case 3: return {204};
    case 4: return {403};
    case 5: return {404};
    case 6: return {429};
    case 7: return {429, CURLE_OK, true, {{"Retry-After", std::to_string(selector / 13 % 12)}}};
    case 8: return {400};
    case 9: return {401};
    case 10: return {503};
    case 11: return {0, CURLE_COULDNT_CONNECT, false};
    default: return {200, CURLE_PARTIAL_FILE, true};  // the head came, the body broke off
  }
}

class ReplySource {
 public:
  explicit ReplySource(std::vector<std::string_view> replies) : replies_(replies.begin(), replies.end()) {}

  sync::HttpExchange answer(const sync::HttpRequest& request) {
    check_token_stays_home(request);
    check_one_line_each(request);
    sync::HttpExchange exchange;
    if (replies_.empty()) {
      exchange.curl_code = CURLE_COULDNT_CONNECT;
      last_body.clear();
      return exchange;
    }
    std::string_view text = replies_.front();
    replies_.pop_front();
    const Reply kind = text.empty() ? Reply{200} : reply_kind(static_cast<std::uint8_t>(text.front()));
    if (!text.empty()) text.remove_prefix(1);
    exchange.status = kind.status;
    exchange.curl_code = kind.transport;
    exchange.head_complete = kind.head_complete;
    exchange.headers = kind.headers;
    if (kind.head_complete) exchange.body.assign(text.begin(), text.end());
    last_body = exchange.body;
    return exchange;
  }

  drel::utils::Bytes last_body;  // the body of the latest reply

 private:
  // Only the service's own API sees the token; signed URLs and their headers never carry it.
  static void check_token_stays_home(const sync::HttpRequest& request) {
    bool carries = request.url.find(kToken) != std::string::npos;
    for (const auto& header : request.headers) carries = carries || header.value.find(kToken) != std::string::npos;
    if (!carries) return;
    DREL_FUZZ_CHECK(request.url.starts_with(std::string(kBaseUrl) + "/v1/sync/"));
  }

  static bool is_one_line(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
  }

  static void check_one_line_each(const sync::HttpRequest& request) {
    DREL_FUZZ_CHECK(is_one_line(request.method));
    DREL_FUZZ_CHECK(is_one_line(request.url));
    for (const auto& header : request.headers) {
      DREL_FUZZ_CHECK(is_one_line(header.name));
      DREL_FUZZ_CHECK(is_one_line(header.value));
    }
  }

  std::deque<std::string_view> replies_;
};

std::string store_key(std::string_view name) { return std::string(sync::kStoreRoot) + "/" + std::string(name); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    drel::utils::set_stderr_sink_for_tests([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  ReplySource source(drel::fuzz::split_parts(drel::fuzz::as_text(data + 1, size - 1), 24));
  drel::platform::testing::ManualClock clock;
  sync::OfficialConfig config;
  config.base_url = std::string(kBaseUrl);
  config.access_token = std::string(kToken);
  config.env = [](std::string_view) { return std::optional<std::string>(); };
  config.clock = &clock;
  config.sleep = [](std::chrono::seconds) {};
  config.exchange_source = [&source](const sync::HttpRequest& request) { return source.answer(request); };
  sync::OfficialBackend backend(std::move(config));

  const std::string blob = store_key("blobs/ab/cd");
  const drel::utils::Bytes bytes{'x', 'y', 'z'};
  switch (data[0] % 10) {
    case 0: (void)backend.list(store_key("")); break;
    case 1: (void)backend.account_usage(); break;
    case 2: (void)backend.quota(); break;
    case 3: (void)backend.probe(); break;
    case 4: {
      const std::vector<sync::PlannedTransfer> planned{{sync::PlannedTransfer::Kind::Get, blob, {}},
                                                       {sync::PlannedTransfer::Kind::Put, store_key("blobs/ef"), bytes},
                                                       {sync::PlannedTransfer::Kind::Get, store_key("meta.json"), {}}};
      if (backend.presign(planned)) (void)backend.get(blob);
      break;
    }
    case 5: {
      auto got = backend.get(blob);
      if (got && *got) DREL_FUZZ_CHECK(**got == source.last_body);
      break;
    }
    case 6: (void)backend.put(blob, bytes); break;
    case 7: (void)backend.stat(blob); break;
    case 8: (void)backend.remove(blob); break;
    default: (void)backend.raise_format_level(2, 3); break;
  }
  return 0;
}
