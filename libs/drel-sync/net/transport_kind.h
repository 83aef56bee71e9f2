#pragma once
// The kind of a failure that left an exchange without a usable reply: it opens the failure's
// text and decides whether trying again can help.
#include <string_view>

#include "drel-sync/net/http_agent.h"

namespace drel::sync {

enum class TransportKind {
  BadUrl,
  UnknownScheme,
  DnsFailed,
  ConnectionFailed,
  TooManyRedirects,
  BadStatus,
  BadHeader,
  NetworkError,
  ProxyConnect,
  ProxyUnauthorized,
  HttpStatus,
};

// From libcurl's code and what the agent saw of the connection.
TransportKind transport_kind(const HttpExchange& exchange);
// The kind's short name, the first words of a transport failure's text.
std::string_view transport_kind_name(TransportKind kind);

}  // namespace drel::sync
