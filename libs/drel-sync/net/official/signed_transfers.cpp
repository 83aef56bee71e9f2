/*
 * Describes object transfers, turns them into a signing request, reads the signed replies and
 * keeps them for reuse. A spec's identity of operation, key and digest ties these steps together,
 * as signatures are stored and looked up under it. The cache first picks the specs that still need
 * signing, and the answers are then stored under the same identities. Its methods each take the
 * one mutex, and expiry is judged against a time passed in by the caller.
 */
#include "drel-sync/net/official/signed_transfers.h"

#include <set>

#include "drel-sync/net/official/texts.h"
#include "drel-sync/net/time_parse.h"
#include "drel-utils/codec.h"
#include "drel-utils/fill.h"
#include "drel-utils/md5.h"

namespace drel::sync {
namespace {

// Seconds before its expiry at which a signature is no longer used.
constexpr std::int64_t kExpiryMargin = 30;

// Changes ASCII letters only and ignores the locale; other bytes pass through as they are.
std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

TransferSpec get_transfer_spec(std::string_view key) {
  return TransferSpec{TransferSpec::Op::Get, std::string(key), 0, {}};
}

TransferSpec put_transfer_spec(std::string_view key, utils::ByteView bytes) {
  return TransferSpec{TransferSpec::Op::Put, std::string(key), bytes.size(), utils::base64_encode(utils::md5(bytes))};
}

utils::json::Value sign_request_body(const std::vector<TransferSpec>& specs) {
  utils::json::Value items = utils::json::Value::array();
  for (const auto& transfer : specs) {
    utils::json::Value item = utils::json::Value::object();
    item["key"] = transfer.key;
    // The digest, not op, decides the shape of the item, so a put has to carry one. The two
    // builders above keep op and digest in step.
    if (transfer.md5) {
      item["md5"] = *transfer.md5;
      item["op"] = "put";
      item["size"] = transfer.size;
    } else {
      item["op"] = "get";
    }
    items.push_back(std::move(item));
  }
  utils::json::Value body = utils::json::Value::object();
  body["items"] = std::move(items);
  return body;
}

StorageResult<SignedRequest> read_signed_request(const utils::json::Value& item, std::string_view context) {
  const auto missing = [&] {
    return std::unexpected(StorageError::fatal(utils::fill(official_text::kNoUrlMethod, context)));
  };
  if (!item.is_object()) return missing();
  auto url = item.find("url");
  auto method = item.find("method");
  if (url == item.end() || !url->is_string() || method == item.end() || !method->is_string()) return missing();
  SignedRequest out;
  out.url = url->get<std::string>();
  // The later check compares with "GET" and "PUT" exactly, so a reply saying "put" has to be
  // raised here.
  out.method = ascii_upper(method->get<std::string>());
  if (auto headers = item.find("headers"); headers != item.end() && headers->is_object()) {
    // Generic values iterate their members in ascending order of the names.
    for (const auto& [name, value] : headers->items()) {
      if (value.is_string()) {
        out.headers.push_back({name, value.get<std::string>()});
      } else if (value.is_number()) {
        // A number becomes its JSON text, so 12 is sent as "12". Values of other types are skipped
        // without failing the reply.
        out.headers.push_back({name, value.dump()});
      }
    }
  }
  if (auto expires = item.find("expires_at"); expires != item.end()) out.expires_at = parse_time_field(*expires);
  return out;
}

bool usable_at(const SignedRequest& request, std::int64_t now) {
  // With an expiry of 1000 a signature is usable at 969, since 999 < 1000, but no longer at 970.
  return !request.expires_at || now + kExpiryMargin < *request.expires_at;
}

std::optional<SignedRequest> SignatureCache::usable(const TransferSpec::Identity& id, std::int64_t now) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(id);
  if (found == entries_.end() || !usable_at(found->second, now)) return std::nullopt;
  // Hands out a copy, so the caller's request stays valid when the entry is replaced or erased
  // after the lock is released.
  return found->second;
}

void SignatureCache::store(const TransferSpec::Identity& id, SignedRequest request) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(id, std::move(request));
}

void SignatureCache::remove(const TransferSpec::Identity& id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

std::vector<TransferSpec> SignatureCache::purge_and_select(std::vector<TransferSpec> specs, std::int64_t now) {
  std::lock_guard lock(mutex_);
  // Purging has to come before selecting. An entry about to expire would otherwise count as
  // stored, and its spec would be left out of the signing request.
  std::erase_if(entries_, [now](const auto& entry) { return !usable_at(entry.second, now); });
  std::vector<TransferSpec> kept;
  std::set<TransferSpec::Identity> chosen;
  for (auto& transfer : specs) {
    auto id = transfer.identity();
    // Skips a spec that has a stored signature or that already appeared in this list. The insert
    // fails on the second sighting, so the first one keeps its place.
    if (entries_.contains(id) || !chosen.insert(id).second) continue;
    kept.push_back(std::move(transfer));
  }
  return kept;
}

std::size_t SignatureCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace drel::sync
