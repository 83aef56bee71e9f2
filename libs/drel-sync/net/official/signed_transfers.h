#pragma once
// Transfers the vendor service signs: what is asked for (TransferSpec), what comes back
// (SignedRequest), the body and reply of one signing request, and the cache that keeps
// signatures for reuse until shortly before they expire.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "drel-sync/errors/storage_error.h"
#include "drel-sync/net/http_agent.h"
#include "drel-utils/bytes.h"
#include "drel-utils/json.h"

namespace drel::sync {

struct TransferSpec {
  enum class Op { Get, Put };
  Op op = Op::Get;
  std::string key;
  std::uint64_t size = 0;          // put only
  std::optional<std::string> md5;  // put only: padded standard base64 of the MD5 digest

  // What a signature belongs to; the size is not part of it.
  using Identity = std::tuple<Op, std::string, std::string>;
  Identity identity() const { return {op, key, md5.value_or("")}; }
};

TransferSpec get_transfer_spec(std::string_view key);
TransferSpec put_transfer_spec(std::string_view key, utils::ByteView bytes);

struct SignedRequest {
  std::string url;
  std::string method;  // upper case
  std::vector<HttpHeader> headers;
  std::optional<std::int64_t> expires_at;  // Unix seconds
  bool operator==(const SignedRequest&) const = default;
};

// {"items": [...]}: {"key", "op": "get"} or {"key", "md5", "op": "put", "size"} per item.
utils::json::Value sign_request_body(const std::vector<TransferSpec>& specs);

// One reply element; a Fatal "{context}: 响应缺少 url / method" when it lacks either.
StorageResult<SignedRequest> read_signed_request(const utils::json::Value& item, std::string_view context);

// Signatures are reused until 30 s before they expire; one without an expiry is always reused.
bool usable_at(const SignedRequest& request, std::int64_t now);

class SignatureCache {
 public:
  std::optional<SignedRequest> usable(const TransferSpec::Identity& id, std::int64_t now) const;
  void store(const TransferSpec::Identity& id, SignedRequest request);
  void remove(const TransferSpec::Identity& id);
  // Drops what expires within 30 s, then keeps (in order, once each) the specs not stored.
  std::vector<TransferSpec> purge_and_select(std::vector<TransferSpec> specs, std::int64_t now);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<TransferSpec::Identity, SignedRequest> entries_;
};

}  // namespace drel::sync
