/*
 * Carries one API call from its parts to a typed result. service_request builds the request once,
 * gives it to exchange_once and acts on the variant that comes back: a body or a refusal goes to
 * the caller, an error ends the call, and a rate limit may lead to one wait and one resend.
 * service_get_json sits on top, turns the refusal into an error too and parses the body as JSON.
 * form_encode_query and parse_host_port work on text alone and need no connection.
 */
#include "drel-sync/net/official/service_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <thread>

#include "drel-platform/secret_buffer.h"
#include "drel-sync/net/http_request.h"
#include "drel-sync/net/official/texts.h"
#include "drel-sync/net/text_fields.h"
#include "drel-utils/fill.h"
#include "drel-utils/text.h"

namespace drel::sync {
namespace {

// Seconds a rate-limited call may wait before its one repetition.
constexpr std::uint64_t kMaxRetryWait = 10;

// Takes an unsigned char so that bytes from 0x80 up fail each range test and get escaped. "~" is
// not in the set and becomes "%7E".
bool form_keeps(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

// Works byte by byte, so one character can give several escapes: "中" is the UTF-8 bytes E4 B8 AD
// and comes out as "%E4%B8%AD". The loop variable has to stay unsigned, because a negative char
// shifted right would index outside kHex.
void form_encode_into(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (form_keeps(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

HttpRequest build_request(const ServiceConnection& connection, std::string_view method, std::string_view path,
                          const QueryPairs& query, const std::string* body_text) {
  HttpRequest request;
  request.method = std::string(method);
  // The path is joined as it stands, so it must bring its own leading "/" and any escaping it
  // needs; only the query is encoded here.
  request.url = connection.base_url + std::string(path);
  if (!query.empty()) request.url += "?" + form_encode_query(query);
  request.headers.push_back({"Authorization", "Bearer " + connection.access_token});
  request.headers.push_back({"Accept", "application/json"});
  add_client_headers(request.headers);
  // A null pointer means no body at all, and then no Content-Type is sent either.
  if (body_text != nullptr) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = utils::as_bytes(*body_text);
  }
  // exchange_once hands the body of a non-2xx reply to parse_service_error, which looks there for
  // the code, the message and the wait. Without that body, the status and the Retry-After header
  // would be all that is left to classify by.
  request.keep_error_body = true;
  return request;
}

// One exchange: the 2xx body, or what the refusal means.
std::variant<utils::Bytes, ServiceFailure> exchange_once(const ServiceConnection& connection,
                                                         const HttpRequest& request, std::string_view context) {
  HttpExchange exchange = connection.agent->perform(request);
  // Cancellation is tested ahead of the other outcomes, so a stopped call is reported as cancelled
  // even when the exchange also carries a transport error.
  if (stopped_by_cancel(exchange)) return ServiceFailure{cancelled_error(context)};
  // The agent stopped reading at its cap: whatever came is not the whole reply.
  if (exchange.body_capped) return ServiceFailure{malformed_reply_error(context, official_text::kReplyTooLong)};
  if (exchange.curl_code != CURLE_OK) {
    // The head arrived but the body did not: a read failure, whatever the status.
    if (exchange.head_complete && exchange.status != 0) {
      return ServiceFailure{
          StorageError::transient(utils::fill(official_text::kReadFailed, context, transport_error_text(exchange)))};
    }
    return ServiceFailure{map_transport_error(exchange, context)};
  }
  if (exchange.status >= 200 && exchange.status <= 299) return std::move(exchange.body);
  // Holds a view into exchange.headers, which outlives the parsing below. The first matching
  // header wins.
  std::optional<std::string_view> retry_after;
  for (const auto& h : exchange.headers) {
    if (equal_ignoring_ascii_case(h.name, "Retry-After")) {
      retry_after = h.value;
      break;
    }
  }
  ServiceError error = parse_service_error(exchange.status, exchange.body, retry_after);
  return classify_service_error(exchange.status, error, context);
}

}  // namespace

ServiceSleep real_sleep() {
  return [](std::chrono::seconds wait) { std::this_thread::sleep_for(wait); };
}

// Declaring a destructor suppresses the implicit move operations, so moving a ServiceConnection
// copies its token. Each copy wipes its own token when it is destroyed.
ServiceConnection::~ServiceConnection() { platform::wipe(access_token); }

std::string form_encode_query(const QueryPairs& query) {
  // Room for the longest encoding up front: a form can carry a code or a token, and a buffer
  // given up while growing would keep a copy of it.
  std::size_t longest = 0;
  // A byte takes at most three characters, and the 2 covers "=" and "&". For {"after", "中"} that
  // is 3 * (5 + 3) + 2 = 26, while "after=%E4%B8%AD" uses 15.
  for (const auto& [name, value] : query) longest += 3 * (name.size() + value.size()) + 2;
  std::string out;
  out.reserve(longest);
  for (const auto& [name, value] : query) {
    // After the first pair, out holds at least its "=", so the separator is right even when that
    // pair's name and value were both empty.
    if (!out.empty()) out.push_back('&');
    form_encode_into(out, name);
    out.push_back('=');
    form_encode_into(out, value);
  }
  return out;
}

void add_client_headers(std::vector<HttpHeader>& headers) {
  headers.push_back(
      {"X-Drel-Client", fmt::format("{}/{}", official_text::kClientPlatform, official_text::kClientVersion)});
  headers.push_back({"X-Drel-Format-Level", std::string(official_text::kFormatLevel)});
}

StorageResult<ServiceReply> service_request(const ServiceConnection& connection, std::string_view method,
                                            std::string_view path, const QueryPairs& query,
                                            const std::optional<utils::json::Value>& body, std::string_view context) {
  // Generic JSON values keep their members in ascending order of the names.
  const std::optional<std::string> body_text = body ? std::optional(utils::json::dump_compact(*body)) : std::nullopt;
  HttpRequest request = build_request(connection, method, path, query, body_text ? &*body_text : nullptr);
  // The copy of the token in the request's headers is wiped however the call ends.
  struct WipeHeaders {
    // A reference to the request, so the guard must be declared after it: locals are destroyed in
    // reverse order, and the headers still exist when the guard wipes them.
    HttpRequest& request;
    ~WipeHeaders() {
      for (auto& header : request.headers) platform::wipe(header.value);
    }
  } wipe_headers{request};
  // Runs at most twice, since a second rate limit meets attempt > 0 below. Both passes send the
  // same request object, so its headers must stay intact until the loop is left.
  for (int attempt = 0;; ++attempt) {
    auto outcome = exchange_once(connection, request, context);
    if (auto* bytes = std::get_if<utils::Bytes>(&outcome)) return ServiceReply{std::move(*bytes)};
    ServiceFailure& failure = std::get<ServiceFailure>(outcome);
    // A refusal travels as a successful result, so callers have to look at which alternative they
    // got before taking the body.
    if (auto* refusal = std::get_if<ServiceRefusal>(&failure)) return ServiceReply{std::move(*refusal)};
    if (auto* error = std::get_if<StorageError>(&failure)) return std::unexpected(std::move(*error));
    const auto& limited = std::get<RateLimited>(failure);
    // Gives up at once when the service named no wait or one that is too long: 10 seconds is
    // waited out, 11 is not, and 0 repeats without delay.
    if (attempt > 0 || !limited.retry_after || *limited.retry_after > kMaxRetryWait) {
      return std::unexpected(rate_limited_error(context));
    }
    connection.sleep(std::chrono::seconds(*limited.retry_after));
  }
}

StorageResult<utils::json::Value> parse_json_body(utils::ByteView body, std::string_view context) {
  utils::json::ParseOptions options;
  options.reject_duplicate_keys = false;  // replies are read by member name; the last one counts
  auto parsed = utils::json::parse_strict(utils::as_text(body), options);
  if (!parsed) {
    return std::unexpected(
        StorageError::transient(utils::fill(official_text::kParseFailed, context, parsed.error().text())));
  }
  return std::move(*parsed);
}

StorageResult<utils::json::Value> service_get_json(const ServiceConnection& connection, std::string_view method,
                                                   std::string_view path, const QueryPairs& query,
                                                   const std::optional<utils::json::Value>& body,
                                                   std::string_view context) {
  auto reply = service_request(connection, method, path, query, body, context);
  if (!reply) {
    // Only the kind changes here, as classify_service_error has already put the context into the
    // text. A caller that must tell a missing object from other failures has to use
    // service_request instead.
    if (reply.error().kind == StorageError::Kind::NotFound) {
      return std::unexpected(StorageError::fatal(std::move(reply.error().text)));
    }
    return std::unexpected(std::move(reply.error()));
  }
  if (auto* refusal = std::get_if<ServiceRefusal>(&*reply)) {
    // ServiceRefusal carries the bare message, so the context is added at this point.
    return std::unexpected(StorageError::fatal(utils::fill(official_text::kWithContext, context, refusal->message)));
  }
  return parse_json_body(std::get<utils::Bytes>(*reply), context);
}

std::optional<HostPort> parse_host_port(std::string_view text) {
  std::string_view url = utils::trim_unicode_whitespace(text);
  // scheme ":" with the scheme a letter followed by letters, digits, "+", "-" or ".".
  const auto colon = url.find(':');
  // Rejecting a colon at position 0 also guarantees that scheme[0] below exists.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string scheme = ascii_lower(url.substr(0, colon));
  if (!(scheme[0] >= 'a' && scheme[0] <= 'z')) return std::nullopt;
  for (char c : scheme) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  // These schemes must have "//" and a non-empty host; other schemes may lack either.
  const bool special = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) {
    // A URL without an authority ("mailto:…") has no host; a web URL must have one.
    if (special) return std::nullopt;
    return HostPort{};
  }
  std::string_view authority = rest.substr(2);
  // Cutting at the path, query or fragment comes first, so that an "@" or ":" further along is not
  // taken for part of the authority.
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  // User info goes before the port is looked for: in "u:p@h" the last colon would otherwise yield
  // "p@h" as the port. Searching for the last "@" drops the user info whole even if it contains
  // one itself.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port_text;
  // A bracketed IPv6 address has colons of its own, so the port is sought only after "]". The
  // brackets stay in the host: "[::1]:9" gives "[::1]" and 9.
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port_text = authority.substr(c + 1);
  }
  if (special && host.empty()) return std::nullopt;
  HostPort out{ascii_lower(host), std::nullopt};
  if (!port_text.empty()) {
    std::uint32_t port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Checking after every digit keeps the sum far from overflow, at most 65535 * 10 + 9.
      // "99999" passes 9999 and fails on its fifth digit.
      if (port > 65535) return std::nullopt;
    }
    out.port = static_cast<std::uint16_t>(port);
  }
  if (!out.port) {
    if (scheme == "http" || scheme == "ws") out.port = 80;
    if (scheme == "https" || scheme == "wss") out.port = 443;
    if (scheme == "ftp") out.port = 21;
  }
  return out;
}

}  // namespace drel::sync
