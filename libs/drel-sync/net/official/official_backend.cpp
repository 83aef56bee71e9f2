/*
 * Implements the store on top of the vendor's service. Listing, deletion, stat, usage and level
 * calls are JSON requests over connection_, which carries the access token. Object bytes travel
 * separately: signed_transfer sends them to the host named in a signed request, taken from
 * signatures_ or freshly obtained through sign_transfers. Calling presign first fills signatures_
 * in batches, but transfers work without it. Agents for the storage hosts are built on first use
 * and shared under host_agents_mutex_.
 */
#include "drel-sync/net/official/official_backend.h"

#include <curl/curl.h>

#include <set>

#include "drel-platform/secret_buffer.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/net/http_request.h"
#include "drel-sync/net/login/endpoint_policy.h"
#include "drel-sync/net/official/signed_request_check.h"
#include "drel-sync/net/official/texts.h"
#include "drel-sync/net/proxy_choice.h"
#include "drel-sync/net/text_fields.h"
#include "drel-sync/net/time_parse.h"
#include "drel-sync/net/webdav_url.h"
#include "drel-utils/fill.h"

namespace drel::sync {
namespace {

using utils::json::find_field;
using utils::json::Value;

// Transfers signed in one request at most.
constexpr std::size_t kSignBatch = 100;

StorageError fatal(const char* pattern, std::string_view context) {
  return StorageError::fatal(utils::fill(pattern, context));
}

// A listing past its bound: the malformed-reply text, but never a passing fault, since asking
// again would only run into the same bound.
StorageError listing_past_bound(std::string_view context, ListingOverflow overflow) {
  return StorageError::fatal(utils::fill(official_text::kParseFailed, context, listing_overflow_text(overflow)));
}

// For calls where a refusal means failure; raise_format_level hands the message to its caller
// instead.
StorageError refusal_error(std::string_view context, const ServiceRefusal& refusal) {
  return StorageError::fatal(utils::fill(official_text::kWithContext, context, refusal.message));
}

// The trailing slash keeps a sibling name that merely begins with the root from passing the prefix
// check in list.
std::string store_prefix() { return std::string(kStoreRoot) + "/"; }

}  // namespace

OfficialConfig::~OfficialConfig() { platform::wipe(access_token); }

// A missing or mistyped size leaves the field at its default and does not reject the entry; a
// negative or fractional number counts as mistyped.
ObjectEntry parse_object_entry(std::string key, const Value& value) {
  ObjectEntry entry;
  entry.key = std::move(key);
  if (const Value* size = find_field(value, "size"); size && size->is_number_unsigned())
    entry.size = size->get<std::uint64_t>();
  if (const Value* modified = find_field(value, "modified")) entry.modified = parse_time_field(*modified);
  return entry;
}

OfficialBackend::OfficialBackend(OfficialConfig config)
    : cancel_(std::move(config.cancel)),
      limits_(config.limits),
      listing_limits_(config.listing_limits),
      env_(std::move(config.env)),
      clock_(config.clock),
      exchange_source_(std::move(config.exchange_source)) {
  // The config's fields are moved out here, so everything below must read the members and not the
  // config.
  connection_.base_url = std::move(config.base_url);
  connection_.access_token = std::move(config.access_token);
  connection_.sleep = std::move(config.sleep);
  // The vendor service never skips certificate checks, whatever the store settings say.
  // API replies are small; a longer one is refused, not buffered (object bodies keep the
  // transfer cap of their own agents).
  HttpLimits api_limits = limits_;
  // A configured cap below the service's own cap stays in force. limits_ itself is unchanged,
  // because agent_for_host uses it for object bodies.
  api_limits.body_cap = std::min(api_limits.body_cap, kServiceApiReplyCap);
  connection_.agent = build_http_agent(AgentOptions{.use_env_proxy = true,
                                                    .skip_cert_verify = false,
                                                    .host = url_host(connection_.base_url),
                                                    .cancel = cancel_,
                                                    .limits = api_limits,
                                                    .exchange_source = exchange_source_},
                                       env_);
  // A service on this machine (a test or a local stand-in) may sign plain-http storage URLs;
  // a remote one must not send our object bytes anywhere unencrypted.
  plain_http_transfers_ = is_loopback_host(normalize_proxy_host(url_host(connection_.base_url)));
}

// A null clock_ selects the system clock. The result is in Unix seconds and decides which stored
// signatures are still usable.
std::int64_t OfficialBackend::now() const {
  return (clock_ != nullptr ? *clock_ : platform::system_clock()).unix_seconds();
}

// Collects all pages into one vector, so the caller gets the full listing or an error, never a
// part of it. Each round sends the cursor of the previous page as "after"; the first round sends
// none.
StorageResult<std::vector<ObjectEntry>> OfficialBackend::list(std::string_view prefix) {
  // Checked before any request goes out, so a prefix outside the store root costs no traffic.
  if (!prefix.starts_with(store_prefix())) return std::unexpected(fatal(official_text::kListPrefix, store_prefix()));
  const std::string_view context = official_text::kCtxList;
  std::vector<ObjectEntry> entries;
  std::string cursor;
  std::set<std::string> sent;  // every cursor of this listing: a repeated one would loop for ever
  ListingBound bound(listing_limits_);
  for (;;) {
    // Checked on every page, so a long listing can stop between requests.
    if (connection_.agent->cancelled()) return std::unexpected(cancelled_error(context));
    // The request is counted before it is sent, so one past the bound never leaves.
    if (auto over = bound.add_request(); over != ListingOverflow::None)
      return std::unexpected(listing_past_bound(context, over));
    QueryPairs query{{"prefix", std::string(prefix)}};
    if (!cursor.empty()) query.emplace_back("after", cursor);
    auto page = service_get_json(connection_, "GET", "/v1/sync/list", query, std::nullopt, context);
    if (!page) return std::unexpected(std::move(page.error()));
    const Value* objects = find_field(*page, "objects");
    // An empty listing still needs an "objects" array; a reply without one is an error and not
    // taken as no objects.
    if (objects == nullptr || !objects->is_array()) return std::unexpected(fatal(official_text::kNoObjects, context));
    for (const Value& element : *objects) {
      const Value* key = find_field(element, "key");
      // An element without a text key is skipped, while an overlong key below fails the whole
      // listing.
      if (key == nullptr || !key->is_string()) continue;
      if (!fits_server_text(key->get_ref<const std::string&>()))
        return std::unexpected(malformed_reply_error(context, official_text::kServerTextTooLong));
      if (auto over = bound.add_object(key->get_ref<const std::string&>()); over != ListingOverflow::None)
        return std::unexpected(listing_past_bound(context, over));
      entries.push_back(parse_object_entry(key->get<std::string>(), element));
    }
    const Value* next = find_field(*page, "next");
    // A missing, non-text or empty "next" marks the last page.
    if (next == nullptr || !next->is_string() || next->get_ref<const std::string&>().empty()) return entries;
    std::string next_cursor = next->get<std::string>();
    // With cursors a, b, a the third reply is caught here, because a is already in sent. This
    // stops a loop even when the cursors repeat at a distance.
    if (next_cursor == cursor || sent.contains(next_cursor))
      return std::unexpected(fatal(official_text::kCursorStuck, context));
    // Cursors are charged to the same bound as key text, since sent keeps every one of them for
    // the length of the listing.
    if (auto over = bound.add_key_text(next_cursor); over != ListingOverflow::None)
      return std::unexpected(listing_past_bound(context, over));
    sent.insert(next_cursor);
    cursor = std::move(next_cursor);
  }
}

// An absent object is a success holding nullopt; errors are kept for transfers that failed.
StorageResult<std::optional<utils::Bytes>> OfficialBackend::get(std::string_view key) {
  return signed_transfer(get_transfer_spec(key), std::nullopt, utils::fill(official_text::kCtxDownload, key));
}

// The body goes to the sink, so the returned value only tells whether the object exists: true
// after a 2xx reply, false after a 404.
StorageResult<bool> OfficialBackend::get_into(std::string_view key, const ByteSink& sink) {
  auto got =
      signed_transfer(get_transfer_spec(key), std::nullopt, utils::fill(official_text::kCtxDownload, key), &sink);
  if (!got) return std::unexpected(std::move(got.error()));
  return got->has_value();
}

StorageResult<void> OfficialBackend::put(std::string_view key, utils::ByteView bytes) {
  const std::string context = utils::fill(official_text::kCtxUpload, key);
  auto sent = signed_transfer(put_transfer_spec(key, bytes), bytes, context);
  if (!sent) return std::unexpected(std::move(sent.error()));
  // signed_transfer reports a 404 as an empty value, which means absent for a download. For an
  // upload it means nothing was stored, so it must become an error.
  if (!*sent) return std::unexpected(fatal(official_text::kUploadNotFound, context));
  return {};
}

// Deleting a key that is already gone succeeds, so a repeated removal does no harm.
StorageResult<void> OfficialBackend::remove(std::string_view key) {
  const std::string context = utils::fill(official_text::kCtxDelete, key);
  Value body = Value::object();
  body["keys"] = Value::array({std::string(key)});
  auto reply = service_request(connection_, "POST", "/v1/sync/delete", {}, body, context);
  if (!reply) {
    if (reply.error().kind == StorageError::Kind::NotFound) return {};
    return std::unexpected(std::move(reply.error()));
  }
  if (auto* refusal = std::get_if<ServiceRefusal>(&*reply)) return std::unexpected(refusal_error(context, *refusal));
  return {};
}

// Not found gives nullopt. Any other reply that parses as JSON counts as an existing object, even
// if it lacks size or time; the key is the caller's, not one read from the reply.
StorageResult<std::optional<ObjectEntry>> OfficialBackend::stat(std::string_view key) {
  const std::string context = utils::fill(official_text::kCtxStat, key);
  auto reply = service_request(connection_, "GET", "/v1/sync/stat", {{"key", std::string(key)}}, std::nullopt, context);
  if (!reply) {
    if (reply.error().kind == StorageError::Kind::NotFound) return std::nullopt;
    return std::unexpected(std::move(reply.error()));
  }
  if (auto* refusal = std::get_if<ServiceRefusal>(&*reply)) return std::unexpected(refusal_error(context, *refusal));
  auto json = parse_json_body(std::get<utils::Bytes>(*reply), context);
  if (!json) return std::unexpected(std::move(json.error()));
  return parse_object_entry(std::string(key), *json);
}

// Shared by account_usage, quota and probe, each of which makes a new request. The figures used
// and quota are required; the remaining fields may be missing.
StorageResult<AccountUsage> OfficialBackend::fetch_usage() {
  const std::string_view context = official_text::kCtxUsage;
  auto json = service_get_json(connection_, "GET", "/v1/sync/usage", {}, std::nullopt, context);
  if (!json) return std::unexpected(std::move(json.error()));
  const Value* used = find_field(*json, "used");
  const Value* quota = find_field(*json, "quota");
  if (used == nullptr || quota == nullptr || !used->is_number_unsigned() || !quota->is_number_unsigned()) {
    return std::unexpected(fatal(official_text::kNoUsedQuota, context));
  }
  AccountUsage usage;
  usage.used = used->get<std::uint64_t>();
  usage.quota = quota->get<std::uint64_t>();
  if (const Value* state = find_field(*json, "state"); state && state->is_string())
    usage.state = state->get<std::string>();
  if (const Value* expires = find_field(*json, "expires_at")) usage.expires_at = parse_time_field(*expires);
  if (const Value* purge = find_field(*json, "purge_at")) usage.purge_at = parse_time_field(*purge);
  const Value* manage = find_field(*json, "manage_url");
  // Set even when the reply has no link, so the dereferences below are valid.
  usage.manage_url = manage && manage->is_string() ? manage->get<std::string>() : std::string();
  // Both reach the status the core shows.
  if (!fits_server_text(usage.state) || !fits_server_text(*usage.manage_url))
    return std::unexpected(malformed_reply_error(context, official_text::kServerTextTooLong));
  // The page the user is sent to must be the service's kind of endpoint, or is not offered.
  if (!is_secure_endpoint(*usage.manage_url)) usage.manage_url = std::string();
  return usage;
}

// A successful result is always engaged here; check_account relies on that to tell an account from
// none.
StorageResult<std::optional<AccountUsage>> OfficialBackend::account_usage() {
  auto usage = fetch_usage();
  if (!usage) return std::unexpected(std::move(usage.error()));
  return std::optional(std::move(*usage));
}

StorageResult<std::optional<StorageQuota>> OfficialBackend::quota() {
  auto usage = fetch_usage();
  if (!usage) return std::unexpected(std::move(usage.error()));
  // An overfull account has nothing available: with 150 used of 100, the unsigned subtraction
  // would wrap to a huge number.
  const std::uint64_t available = usage->used > usage->quota ? 0 : usage->quota - usage->used;
  return StorageQuota{usage->used, available, usage->quota};
}

// Tries both a usage query and a listing, stopping at the first error. The contents are ignored,
// so a store without meta.json also passes.
StorageResult<void> OfficialBackend::probe() {
  if (auto usage = fetch_usage(); !usage) return std::unexpected(std::move(usage.error()));
  if (auto header = list(std::string(kStoreRoot) + "/meta.json"); !header)
    return std::unexpected(std::move(header.error()));
  return {};
}

// Has three outcomes: an error when the request failed, a text when the service refused the
// levels, and nullopt when it accepted them.
StorageResult<std::optional<std::string>> OfficialBackend::raise_format_level(std::uint32_t read, std::uint32_t write) {
  Value body = Value::object();
  body["read_level"] = read;
  body["write_level"] = write;
  auto reply = service_request(connection_, "POST", "/v1/sync/level", {}, body, official_text::kCtxLevel);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (auto* refusal = std::get_if<ServiceRefusal>(&*reply)) return std::optional(std::move(refusal->message));
  return std::nullopt;
}

// Results are in the order of the specs, and each is also kept in signatures_ under its spec's
// identity.
StorageResult<std::vector<SignedRequest>> OfficialBackend::sign_transfers(const std::vector<TransferSpec>& specs) {
  const std::string_view context = official_text::kCtxSign;
  auto json = service_get_json(connection_, "POST", "/v1/sync/sign", {}, sign_request_body(specs), context);
  if (!json) return std::unexpected(std::move(json.error()));
  const Value* items = find_field(*json, "items");
  // Items are matched to specs by position alone, so a differing count would pair signatures with
  // the wrong transfers.
  if (items == nullptr || !items->is_array() || items->size() != specs.size()) {
    return std::unexpected(fatal(official_text::kItemCount, context));
  }
  std::vector<SignedRequest> out;
  out.reserve(specs.size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    auto request = read_signed_request((*items)[i], context);
    if (!request) return std::unexpected(std::move(request.error()));  // the ones before stay stored
    // Checked before storing, so a request that fails the check never enters signatures_.
    if (!is_acceptable_signed_request(*request, specs[i].op, plain_http_transfers_))
      return std::unexpected(fatal(official_text::kNoUrlMethod, context));
    // The copy must be stored before the next line moves the request away.
    signatures_.store(specs[i].identity(), *request);
    out.push_back(std::move(*request));
  }
  return out;
}

// Fetches signatures ahead of the transfers, so that many share one request. On an error the
// batches already signed stay usable.
StorageResult<void> OfficialBackend::presign(std::span<const PlannedTransfer> transfers) {
  std::vector<TransferSpec> specs;
  specs.reserve(transfers.size());
  for (const auto& planned : transfers) {
    specs.push_back(planned.kind == PlannedTransfer::Kind::Put ? put_transfer_spec(planned.key, planned.bytes)
                                                               : get_transfer_spec(planned.key));
  }
  std::vector<TransferSpec> unsigned_specs = signatures_.purge_and_select(std::move(specs), now());
  // For 250 specs this sends batches of 100, 100 and 50; with nothing to sign it sends no request.
  for (std::size_t start = 0; start < unsigned_specs.size(); start += kSignBatch) {
    const std::size_t end = std::min(unsigned_specs.size(), start + kSignBatch);
    std::vector<TransferSpec> batch(unsigned_specs.begin() + static_cast<std::ptrdiff_t>(start),
                                    unsigned_specs.begin() + static_cast<std::ptrdiff_t>(end));
    // The returned list is dropped because sign_transfers has already put each entry into
    // signatures_.
    if (auto signed_batch = sign_transfers(batch); !signed_batch)
      return std::unexpected(std::move(signed_batch.error()));
  }
  return {};
}

// The lock is held while an agent is built, so two threads asking for the same new host end up
// with one agent.
HttpAgentHandle OfficialBackend::agent_for_host(const std::string& host) {
  std::lock_guard lock(host_agents_mutex_);
  auto& slot = host_agents_[host];
  if (!slot)
    slot = build_http_agent(AgentOptions{.use_env_proxy = use_env_proxy_,
                                         .skip_cert_verify = false,
                                         .host = host,
                                         .cancel = cancel_,
                                         .limits = limits_,
                                         .exchange_source = exchange_source_},
                            env_);
  return slot;
}

// Adds the service connection to those of the storage hosts. The lock keeps the map from changing
// during the walk.
std::uint64_t OfficialBackend::connections_opened() {
  std::uint64_t total = connection_.agent->connections_opened();
  std::lock_guard lock(host_agents_mutex_);
  for (const auto& [host, agent] : host_agents_) total += agent->connections_opened();
  return total;
}

// Returns the body after a 2xx reply and nullopt after a 404. Only a first 403 repeats the loop,
// so there are at most two attempts. The caller's bytes are passed on as a view and must stay
// alive until the call returns.
StorageResult<std::optional<utils::Bytes>> OfficialBackend::signed_transfer(const TransferSpec& transfer,
                                                                            std::optional<utils::ByteView> bytes,
                                                                            std::string_view context,
                                                                            const ByteSink* sink) {
  const auto id = transfer.identity();
  for (int attempt = 0;; ++attempt) {
    std::optional<SignedRequest> signed_request = signatures_.usable(id, now());
    if (!signed_request) {
      auto fresh = sign_transfers({transfer});
      if (!fresh) return std::unexpected(std::move(fresh.error()));
      // The list has exactly one element, because sign_transfers rejects a reply whose count
      // differs from the single spec sent.
      signed_request = std::move(fresh->front());
    }
    HttpRequest request;
    request.method = signed_request->method;
    request.url = signed_request->url;
    // Only the signed headers go to the store: never the token nor the client headers.
    for (auto& header : signed_request->headers) {
      // A signed content-length, in any letter case, is not copied into the request.
      if (!equal_ignoring_ascii_case(header.name, "content-length")) request.headers.push_back(std::move(header));
    }
    request.body = bytes;
    request.object_transfer = true;
    request.keep_body = transfer.op == TransferSpec::Op::Get;
    // Only a successful reply's body reaches the sink, so the retry below never hands it twice.
    if (sink) request.body_sink = *sink;
    // Chosen anew on each attempt, since a fresh signature may name another host.
    HttpAgentHandle agent = agent_for_host(url_host(request.url));
    HttpExchange exchange = agent->perform(request);
    const bool ok_status = exchange.status >= 200 && exchange.status <= 299;
    if (exchange.curl_code == CURLE_OK && ok_status) return std::optional(std::move(exchange.body));
    // Must come before the removal below: a cancelled transfer says nothing against its signature,
    // which stays stored for later use.
    if (stopped_by_cancel(exchange)) return std::unexpected(cancelled_error(context));
    // The retry depends on this: otherwise the next round could pick up the signature that was
    // just refused.
    signatures_.remove(id);
    // A complete head with a refusing status outranks the transfer error. If a 403 arrives and its
    // body then breaks off, the condition is false and the status is judged below; a broken 200
    // enters this block and becomes a transient read failure.
    if (exchange.curl_code != CURLE_OK && !(exchange.head_complete && exchange.status != 0 && !ok_status)) {
      if (exchange.head_complete && ok_status) {
        return std::unexpected(
            StorageError::transient(utils::fill(official_text::kReadFailed, context, transport_error_text(exchange))));
      }
      return std::unexpected(map_transport_error(exchange, context));
    }
    const long status = exchange.status;
    // The first 403 is taken as a stale signature and signed again. A second one in a row is
    // reported as transient, so a later call may still succeed.
    if (status == 403) {
      if (attempt == 0) continue;
      return std::unexpected(StorageError::transient(utils::fill(official_text::kSignatureRefused, context)));
    }
    if (status == 404) return std::optional<utils::Bytes>();
    std::string text = utils::fill(official_text::kStorageStatus, context, status);
    // These statuses are passing faults. Any other left over, such as 401 or 409, is fatal and
    // carries a reason drawn from the status.
    if (status == 400 || status == 408 || status == 429 || (status >= 500 && status <= 599)) {
      return std::unexpected(StorageError::transient(std::move(text)));
    }
    StorageError refused = StorageError::fatal(std::move(text));
    refused.reason = status_reason(status);
    return std::unexpected(std::move(refused));
  }
}

}  // namespace drel::sync
