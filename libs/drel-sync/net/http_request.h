#pragma once
// The thin layer between the backends and the HTTP agent: sends a prepared request and turns
// every outcome into a response or a StorageError (status table, transport failures,
// certificate hint, body read failures).
#include <optional>
#include <string>
#include <string_view>

#include "drel-sync/errors/storage_error.h"
#include "drel-sync/net/http_agent.h"

namespace drel::sync {

struct HttpResponse {
  long status = 0;
  std::vector<HttpHeader> headers;
  utils::Bytes body;         // read whole, up to the body cap
  bool body_capped = false;  // the body went on past the cap: what it holds is not the whole reply
  // The first header of that name, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// A 2xx reply, or the StorageError for the status or the transport failure, with `context`
// (naming the operation and key) at the front of its text.
StorageResult<HttpResponse> send_request(HttpAgent& agent, const HttpRequest& request, std::string_view context);

// A backend's GET of an object (none when it does not exist) as `get` gives it: the body; and
// as `get_into` gives it, the body having gone to the sink: whether the object exists.
using FetchedObject = StorageResult<std::optional<HttpResponse>>;
StorageResult<std::optional<utils::Bytes>> body_of(FetchedObject&& fetched);
StorageResult<bool> found(const FetchedObject& fetched);

// "{context}: HTTP {status}" with the kind of the status table and the reason of the status.
StorageError status_error(std::string_view context, long status);
// The reason a status gives an error whatever its kind: 409 Conflict, 405 NotAllowed.
StorageError::Reason status_reason(long status);
// The kind and text of a failure without an HTTP status.
StorageError map_transport_error(const HttpExchange& exchange, std::string_view context);
// What the cancel flag gives, whether it stops a request in flight or work between requests:
// Cancelled, naming the request.
StorageError cancelled_error(std::string_view context);
// The agent's cancel flag ended the exchange (or kept it from starting).
bool stopped_by_cancel(const HttpExchange& exchange);
// The short name of the failure's kind, then the client's detail of it.
std::string transport_error_text(const HttpExchange& exchange);

}  // namespace drel::sync
