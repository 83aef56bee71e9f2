#include "drel-sync/net/http_agent.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "drel-platform/secret_buffer.h"
#include "drel-platform/wiping_malloc.h"
#include "drel-sync/net/sync_warning.h"
#include "drel-sync/net/texts.h"

namespace drel::sync {
namespace {

// Idle handles kept per agent, at most one per origin; each keeps at most one idle
// connection of its own. Parallel requests open a connection each; all but one per origin
// are closed when they end.
constexpr std::size_t kMaxIdleHandles = 100;
constexpr long kObjectBufferBytes = 512L * 1024L;
// The upload buffer a handle has when none is set.
constexpr std::size_t kDefaultUploadBufferBytes = 64 * 1024;

// "scheme://authority" of a URL, lower-cased: what a kept connection can serve again.
std::string origin_of(std::string_view url) {
  auto scheme_end = url.find("://");
  std::size_t end = scheme_end == std::string_view::npos ? 0 : url.find_first_of("/?#", scheme_end + 3);
  std::string origin(url.substr(0, end));
  std::transform(origin.begin(), origin.end(), origin.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return origin;
}

struct GlobalInit {
  // The client's own buffers hold what requests send and replies bring (tokens, device codes,
  // authorization codes): each is wiped before it goes back.
  GlobalInit() {
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, std::malloc, platform::wiping_free, platform::wiping_realloc, ::strdup,
                         std::calloc);
  }
};

void ensure_curl_initialised() {
  static GlobalInit once;
  (void)once;
}

struct Transfer {
  CURL* curl = nullptr;
  const HttpRequest* request = nullptr;
  const AgentOptions* options = nullptr;
  HttpExchange* out = nullptr;
  std::size_t upload_offset = 0;
  long last_status = 0;
  bool aborted_for_status = false;
  bool request_started = false;
  std::uint64_t streamed = 0;  // bytes handed to the request's body sink
};

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response head (after a proxy CONNECT or a 100 Continue): start over.
    t->out->headers.clear();
    t->out->head_complete = false;
    auto sp = line.find(' ');
    long status = 0;
    if (sp != std::string_view::npos) {
      for (std::size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') break;
        status = status * 10 + (line[i] - '0');
      }
    }
    t->last_status = status;
    return line.size();
  }
  std::string_view body = trim_ascii(line);
  if (body.empty()) {
    t->out->head_complete = true;
    return line.size();
  }
  auto colon = body.find(':');
  if (colon != std::string_view::npos) {
    t->out->headers.push_back(
        {std::string(trim_ascii(body.substr(0, colon))), std::string(trim_ascii(body.substr(colon + 1)))});
  }
  return line.size();
}

// Appends to a reply's body. A body that may hold a secret is moved to a larger block by hand,
// wiping the old one, where the vector would release it as it stands.
void append_body(const Transfer& t, const char* data, std::size_t n) {
  utils::Bytes& body = t.out->body;
  if (t.request->reply_holds_secrets && body.size() + n > body.capacity()) {
    utils::Bytes grown;
    grown.reserve(std::max(body.size() + n, 2 * body.capacity()));
    grown.assign(body.begin(), body.end());
    platform::wipe(body);
    body.swap(grown);
  }
  body.insert(body.end(), data, data + n);
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // An error reply is released unread: stop at once rather than download what the server sends.
  const bool ok_status = t->last_status >= 200 && t->last_status <= 299;
  if (!ok_status && !t->request->keep_error_body) {
    t->aborted_for_status = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (ok_status && !t->request->keep_body) return n;
  const std::uint64_t cap = std::min(t->options->limits.body_cap, t->request->body_cap);
  if (ok_status && t->request->body_sink) {
    // A streamed body stops at the same cap as a kept one: a server that never ends the body
    // must not hold the caller until it is cancelled.
    const std::uint64_t taken = std::min<std::uint64_t>(n, cap - t->streamed);
    if (taken > 0) t->request->body_sink({reinterpret_cast<const std::uint8_t*>(data), taken});
    t->streamed += taken;
    if (taken < n) {
      t->out->body_capped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  if (t->out->body.empty()) {
    // Reserve what the server announced (within the cap) so a large body is not copied while it grows.
    curl_off_t announced = -1;
    if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0) {
      t->out->body.reserve(
          static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(announced), cap)));
    }
  }
  const std::uint64_t have = t->out->body.size();
  if (have + n > cap) {
    append_body(*t, data, cap - have);
    t->out->body_capped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  append_body(*t, data, n);
  return n;
}

// The request's header lines for the client. A header may carry a token: each line made for
// the client is wiped, and so are the client's copies when they are freed.
curl_slist* header_list_of(const HttpRequest& request) {
  curl_slist* list = nullptr;
  for (const auto& h : request.headers) {
    std::string line = h.name + ": " + h.value;
    list = curl_slist_append(list, line.c_str());
    platform::wipe(line);
  }
  // No "Expect: 100-continue" round trip before large uploads.
  return curl_slist_append(list, "Expect:");
}

void free_header_list(curl_slist* list) {
  for (curl_slist* item = list; item != nullptr; item = item->next) {
    platform::wipe({reinterpret_cast<std::uint8_t*>(item->data), std::strlen(item->data)});
  }
  curl_slist_free_all(list);
}

size_t on_upload(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const auto& body = *t->request->body;
  const size_t n = std::min(size * count, body.size() - t->upload_offset);
  if (n > 0) std::memcpy(buffer, body.data() + t->upload_offset, n);
  t->upload_offset += n;
  return n;
}

int on_seek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t->request->body->size()) {
    return CURL_SEEKFUNC_FAIL;
  }
  t->upload_offset = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int on_request_start(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->request_started = true;
  return CURL_PREREQFUNC_OK;
}

// What the proxy, when there is one, did to a failed request. The client connects only to the
// proxy, so a connection it could not make is the proxy's; a tunnel the proxy refused and a
// SOCKS handshake that failed are the proxy's too.
ProxyFailure proxy_failure_of(CURL* curl, CURLcode code, bool through_proxy, bool request_started) {
  if (!through_proxy || code == CURLE_OK || request_started) return ProxyFailure::None;
  long tunnel_status = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &tunnel_status);
  long handshake_error = CURLPX_OK;
  if (code == CURLE_PROXY) curl_easy_getinfo(curl, CURLINFO_PROXY_ERROR, &handshake_error);
  if (tunnel_status == 407 || handshake_error == CURLPX_USER_REJECTED) return ProxyFailure::CredentialsRefused;
  if (tunnel_status >= 300 || code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_PROXY ||
      code == CURLE_PROXY) {
    return ProxyFailure::Unreachable;
  }
  return ProxyFailure::None;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->options->cancelled() ? 1 : 0;
}

bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// A method or header holding a line break would write extra lines into the request head (and
// the client copies them as they are): such a request is never sent, whoever built it.
bool forges_request_lines(const HttpRequest& request) {
  if (has_control_character(request.method)) return true;
  return std::any_of(request.headers.begin(), request.headers.end(), [](const HttpHeader& header) {
    return has_control_character(header.name) || has_control_character(header.value);
  });
}

// Where and how the handle connects, for any request.
void set_connection_options(CURL* curl, const std::string& url, const AgentOptions& options, const std::string& proxy,
                            char* error_buffer) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keys are sent as encoded; the path is signed exactly as it goes out.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  // Always set, so the client never falls back to the proxy variables on its own.
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  if (options.skip_cert_verify) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.limits.connect_timeout.count()));
}

// Every request ends at once when the owner's cancel flag is set (the client asks several
// times a second while it waits or moves bytes), so turning sync off or stopping the service
// does not wait for a deadline.
void watch_cancel_flag(Transfer& transfer) {
  if (!transfer.options->cancel) return;
  curl_easy_setopt(transfer.curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(transfer.curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(transfer.curl, CURLOPT_NOPROGRESS, 0L);
}

// An object transfer gets larger buffers and runs while it keeps moving; any other request has
// a deadline for the whole exchange.
void set_transfer_limits(Transfer& transfer) {
  CURL* curl = transfer.curl;
  const HttpRequest& request = *transfer.request;
  const HttpLimits& limits = transfer.options->limits;
  watch_cancel_flag(transfer);
  if (!request.object_transfer) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.request_deadline.count()));
    return;
  }
  // Larger socket reads for object bodies (the default 16 KiB costs many calls per MiB). The
  // handle keeps its read buffer across requests at the larger of the sizes asked for.
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kObjectBufferBytes);
  // Setting the upload buffer frees the handle's buffer: only a body larger than the default
  // buffer is worth that, so a run of small uploads keeps one buffer instead of a new one each.
  if (request.body && request.body->size() > kDefaultUploadBufferBytes) {
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, kObjectBufferBytes);
  }
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_timeout.count()));
}

void set_callbacks(Transfer& transfer) {
  curl_easy_setopt(transfer.curl, CURLOPT_PREREQFUNCTION, on_request_start);
  curl_easy_setopt(transfer.curl, CURLOPT_PREREQDATA, &transfer);
  curl_easy_setopt(transfer.curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(transfer.curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(transfer.curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(transfer.curl, CURLOPT_WRITEDATA, &transfer);
}

void set_method_and_body(Transfer& transfer) {
  CURL* curl = transfer.curl;
  const HttpRequest& request = *transfer.request;
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.body) {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_upload);
    curl_easy_setopt(curl, CURLOPT_READDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  if (request.method != "GET" && request.method != "HEAD" && !(request.method == "PUT" && request.body)) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

}  // namespace

HttpAgent::HttpAgent(AgentOptions options, std::string proxy) : options_(std::move(options)), proxy_(std::move(proxy)) {
  ensure_curl_initialised();
}

HttpAgent::~HttpAgent() {
  for (const IdleHandle& idle : idle_handles_) curl_easy_cleanup(static_cast<CURL*>(idle.handle));
}

std::size_t HttpAgent::idle_connections() const {
  std::lock_guard lock(pool_mutex_);
  return idle_handles_.size();
}

void* HttpAgent::acquire_handle(const std::string& origin) {
  {
    std::lock_guard lock(pool_mutex_);
    auto it = std::find_if(idle_handles_.begin(), idle_handles_.end(),
                           [&](const IdleHandle& idle) { return idle.origin == origin; });
    if (it != idle_handles_.end()) {
      void* h = it->handle;
      idle_handles_.erase(it);
      return h;
    }
  }
  return curl_easy_init();
}

void HttpAgent::release_handle(void* handle, const std::string& origin) {
  {
    std::lock_guard lock(pool_mutex_);
    bool origin_kept = std::any_of(idle_handles_.begin(), idle_handles_.end(),
                                   [&](const IdleHandle& idle) { return idle.origin == origin; });
    if (!origin_kept && idle_handles_.size() < kMaxIdleHandles) {
      idle_handles_.push_back({origin, handle});
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

HttpExchange HttpAgent::perform(const HttpRequest& request) {
  HttpExchange out;
  // A cancelled owner sends nothing more.
  if (cancelled()) {
    out.curl_code = CURLE_ABORTED_BY_CALLBACK;
    return out;
  }
  if (options_.exchange_source) return exchange_from_source(request);
  if (forges_request_lines(request)) {
    out.curl_code = CURLE_BAD_FUNCTION_ARGUMENT;
    out.curl_detail = net_text::kControlCharacterInRequest;
    return out;
  }
  const std::string origin = origin_of(request.url);
  CURL* curl = static_cast<CURL*>(acquire_handle(origin));
  if (curl == nullptr) {
    out.curl_code = CURLE_OUT_OF_MEMORY;
    return out;
  }
  // Reset keeps the handle's connection and name caches, so the next request reuses them.
  curl_easy_reset(curl);
  Transfer transfer{curl, &request, &options_, &out};
  char error_buffer[CURL_ERROR_SIZE] = {0};

  set_connection_options(curl, request.url, options_, proxy_, error_buffer);
  set_transfer_limits(transfer);
  set_callbacks(transfer);
  set_method_and_body(transfer);

  curl_slist* header_list = header_list_of(request);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);

  CURLcode code = curl_easy_perform(curl);
  long connects = 0;
  if (curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0) {
    connections_opened_ += static_cast<std::uint64_t>(connects);
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  free_header_list(header_list);

  // The code of the target's own reply; a proxy's CONNECT reply does not count.
  out.status = status;
  if (status == 0) out.head_complete = false;
  // A body the transfer stopped on purpose (an error reply left unread, a body at its cap) is
  // no failure of the exchange.
  if (code == CURLE_WRITE_ERROR && (transfer.aborted_for_status || out.body_capped)) code = CURLE_OK;
  if (code == CURLE_OK && status != 0) out.head_complete = true;
  out.curl_code = static_cast<int>(code);
  out.curl_detail = error_buffer;
  out.request_started = transfer.request_started;
  out.proxy_failure = proxy_failure_of(curl, code, !proxy_.empty(), transfer.request_started);
  release_handle(curl, origin);
  return out;
}

HttpExchange HttpAgent::exchange_from_source(const HttpRequest& request) const {
  HttpExchange out = options_.exchange_source(request);
  // A source's body stops at the cap as the network's would.
  const std::uint64_t cap = std::min(options_.limits.body_cap, request.body_cap);
  if (out.body.size() > cap) {
    out.body.resize(static_cast<std::size_t>(cap));
    out.body_capped = true;
  }
  // The source answers whole; the sink takes a successful body as the network would hand it.
  if (request.body_sink && request.keep_body && out.curl_code == CURLE_OK && out.status >= 200 && out.status <= 299) {
    request.body_sink(out.body);
    out.body.clear();
  }
  return out;
}

HttpAgentHandle build_http_agent(AgentOptions options, const EnvLookup& env) {
  std::string proxy;
  if (options.use_env_proxy) {
    ProxyChoice choice = choose_proxy(options.host, env);
    if (choice.warning) write_sync_warning(*choice.warning + std::string(net_text::kLogProxyDirectSuffix));
    proxy = std::move(choice.proxy);
  }
  return std::make_shared<HttpAgent>(std::move(options), std::move(proxy));
}

}  // namespace drel::sync
