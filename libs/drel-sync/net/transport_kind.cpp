#include "drel-sync/net/transport_kind.h"

#include <curl/curl.h>

#include "drel-sync/net/texts.h"

namespace drel::sync {

TransportKind transport_kind(const HttpExchange& exchange) {
  if (exchange.proxy_failure == ProxyFailure::CredentialsRefused) return TransportKind::ProxyUnauthorized;
  if (exchange.proxy_failure == ProxyFailure::Unreachable) return TransportKind::ProxyConnect;
  // A status line means the request went out even where the agent did not see it begin.
  const bool request_started = exchange.request_started || exchange.status != 0;
  switch (exchange.curl_code) {
    case CURLE_URL_MALFORMAT: return TransportKind::BadUrl;
    // Once connected, the client refuses a reply without an HTTP status line under this code.
    case CURLE_UNSUPPORTED_PROTOCOL: return request_started ? TransportKind::BadStatus : TransportKind::UnknownScheme;
    // The agent refuses to send a request whose method or header would forge request lines.
    case CURLE_BAD_FUNCTION_ARGUMENT: return TransportKind::BadHeader;
    case CURLE_COULDNT_RESOLVE_HOST: return TransportKind::DnsFailed;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY: return TransportKind::ProxyConnect;
    case CURLE_TOO_MANY_REDIRECTS: return TransportKind::TooManyRedirects;
    case CURLE_WEIRD_SERVER_REPLY: return exchange.status == 0 ? TransportKind::BadStatus : TransportKind::BadHeader;
    case CURLE_HTTP_RETURNED_ERROR: return TransportKind::HttpStatus;
    // The backends report a cancelled exchange as cancelled before its transport kind matters.
    case CURLE_ABORTED_BY_CALLBACK: return TransportKind::NetworkError;
    default: break;
  }
  // Refused, unreachable, timed out or a failed TLS handshake before the request, or the
  // exchange broken off after it began.
  return request_started ? TransportKind::NetworkError : TransportKind::ConnectionFailed;
}

std::string_view transport_kind_name(TransportKind kind) {
  switch (kind) {
    case TransportKind::BadUrl: return net_text::kTransportBadUrl;
    case TransportKind::UnknownScheme: return net_text::kTransportUnknownScheme;
    case TransportKind::DnsFailed: return net_text::kTransportDnsFailed;
    case TransportKind::ConnectionFailed: return net_text::kTransportConnectionFailed;
    case TransportKind::TooManyRedirects: return net_text::kTransportTooManyRedirects;
    case TransportKind::BadStatus: return net_text::kTransportBadStatus;
    case TransportKind::BadHeader: return net_text::kTransportBadHeader;
    case TransportKind::NetworkError: return net_text::kTransportNetworkError;
    case TransportKind::ProxyConnect: return net_text::kTransportProxyConnect;
    case TransportKind::ProxyUnauthorized: return net_text::kTransportProxyUnauthorized;
    case TransportKind::HttpStatus: return net_text::kTransportHttpStatus;
  }
  return net_text::kTransportNetworkError;
}

}  // namespace drel::sync
