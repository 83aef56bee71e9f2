/*
 * Runs a request through the agent and sorts the outcome into a response or a StorageError.
 * send_request looks at cancellation first, then at transport failures, then at the status, so a
 * response comes back only for a 2xx exchange that curl also finished without error. Statuses are
 * classified by status_error, after a check for a proxy's 407, and failures without a complete
 * head by map_transport_error. Nothing here retries or keeps state; the kind in the error carries
 * the outcome to the caller.
 */
#include "drel-sync/net/http_request.h"

#include <curl/curl.h>

#include "drel-sync/net/text_fields.h"
#include "drel-sync/net/texts.h"
#include "drel-sync/net/transport_kind.h"

namespace drel::sync {
namespace {

// These codes must be caught before the general sorting by transport kind, whose default is
// transient. CURLE_SSL_CONNECT_ERROR is left out on purpose of the hint: a failed handshake stays
// transient.
bool is_certificate_refusal(int code) {
  return code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE || code == CURLE_SSL_ISSUER_ERROR ||
         code == CURLE_SSL_PINNEDPUBKEYNOTMATCH;
}

std::string with_context(std::string_view context, std::string_view text) {
  std::string out(context);
  out += ": ";
  out += text;
  return out;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equal_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

// A plain-http request through an HTTP proxy meets the proxy's own 407 when it refuses its
// credentials; an https request meets the same refusal at the tunnel as a transport failure.
// Both are the proxy's fault, not the store's, and get the same kind.
StorageError error_for_status(const HttpAgent& agent, const HttpRequest& request, std::string_view context,
                              long status) {
  if (status == 407 && starts_with_ignoring_case(agent.proxy(), "http") &&
      starts_with_ignoring_case(request.url, "http://")) {
    return StorageError::transient(with_context(context, "HTTP 407"));
  }
  return status_error(context, status);
}

}  // namespace

// The view points into this response's headers, so it must not outlive them. A header that is
// present but empty gives an empty view, not nullopt.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equal_ignoring_ascii_case(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

StorageError::Reason status_reason(long status) {
  if (status == 409) return StorageError::Reason::Conflict;
  if (status == 405) return StorageError::Reason::NotAllowed;
  return StorageError::Reason::None;
}

StorageError status_error(std::string_view context, long status) {
  std::string text = with_context(context, "HTTP " + std::to_string(status));
  if (status == 401 || status == 403) return StorageError::auth(std::move(text));
  if (status == 404) return StorageError::not_found(std::move(text));
  if (status == 408 || status == 423 || status == 425 || status == 429) return StorageError::transient(std::move(text));
  // 507 is kept out of the transient range and ends up fatal below, while 503 or 599 is transient.
  if (status >= 500 && status <= 599 && status != 507) return StorageError::transient(std::move(text));
  // Whatever matched nothing above is fatal, including 1xx and 3xx. 409 and 405 both get here, so
  // setting the reason in this branch alone covers them.
  StorageError error = StorageError::fatal(std::move(text));
  error.reason = status_reason(status);
  return error;
}

std::string transport_error_text(const HttpExchange& exchange) {
  std::string text(transport_kind_name(transport_kind(exchange)));
  std::string_view detail = exchange.curl_detail;
  if (detail.empty()) detail = curl_easy_strerror(static_cast<CURLcode>(exchange.curl_code));
  text += ": ";
  text += detail;
  return text;
}

bool stopped_by_cancel(const HttpExchange& exchange) { return exchange.curl_code == CURLE_ABORTED_BY_CALLBACK; }

StorageError map_transport_error(const HttpExchange& exchange, std::string_view context) {
  if (stopped_by_cancel(exchange)) return cancelled_error(context);
  std::string text = with_context(context, transport_error_text(exchange));
  if (is_certificate_refusal(exchange.curl_code)) {
    // The hint leads here and the usual text follows in brackets, so the context is not at the
    // front of this one error.
    return StorageError::fatal(std::string(net_text::kCertificateHint) + "（" + text + "）");
  }
  // A request the agent refused to send fails the same way every time.
  if (exchange.curl_code == CURLE_BAD_FUNCTION_ARGUMENT) return StorageError::fatal(std::move(text));
  // The kind decides, not the curl code: CURLE_UNSUPPORTED_PROTOCOL is fatal for an unknown scheme
  // but transient when it stems from a reply without a status line.
  switch (transport_kind(exchange)) {
    case TransportKind::BadUrl:
    case TransportKind::UnknownScheme: return StorageError::fatal(std::move(text));
    default: return StorageError::transient(std::move(text));
  }
}

StorageError cancelled_error(std::string_view context) { return StorageError::cancelled(std::string(context)); }

StorageResult<HttpResponse> send_request(HttpAgent& agent, const HttpRequest& request, std::string_view context) {
  HttpExchange exchange = agent.perform(request);
  const bool ok_status = exchange.status >= 200 && exchange.status <= 299;
  // Checked before the head is considered, so a cancel that arrives after a complete 404 head
  // still gives Cancelled, not NotFound.
  if (stopped_by_cancel(exchange)) return std::unexpected(cancelled_error(context));
  if (exchange.curl_code != CURLE_OK) {
    // A failure after a complete error head still reports the status the server gave.
    if (exchange.head_complete && exchange.status != 0 && !ok_status) {
      return std::unexpected(error_for_status(agent, request, context, exchange.status));
    }
    // The server accepted the request but its body broke off, for example status 200 with
    // CURLE_PARTIAL_FILE. This is transient whatever the curl code.
    if (exchange.head_complete && ok_status) {
      return std::unexpected(StorageError::transient(
          with_context(context, std::string(net_text::kReadResponseFailedPrefix) + transport_error_text(exchange))));
    }
    return std::unexpected(map_transport_error(exchange, context));
  }
  if (!ok_status) return std::unexpected(error_for_status(agent, request, context, exchange.status));
  // A capped body is no error here; body_capped is passed on for the caller to check.
  return HttpResponse{exchange.status, std::move(exchange.headers), std::move(exchange.body), exchange.body_capped};
}

StorageResult<std::optional<utils::Bytes>> body_of(FetchedObject&& fetched) {
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  // This tests whether the object exists, not whether it has content: an empty object still yields
  // a value, holding zero bytes.
  if (!*fetched) return std::nullopt;
  return std::move((*fetched)->body);
}

StorageResult<bool> found(const FetchedObject& fetched) {
  if (!fetched) return std::unexpected(fetched.error());
  return fetched->has_value();
}

}  // namespace drel::sync
