/*
 * Keeps objects as files on a WebDAV server, each key being a path below one base address.
 * Operations build their requests through request_to, send them with send_request and turn the
 * statuses that mean "not there" into an ordinary result where the caller can expect it. An upload
 * first makes the parent folders it does not know of; the set of known folders is shared with
 * listings and guarded by known_mutex_. PROPFIND replies are parsed against base_path_, so their
 * entries can be compared with keys. A listing walks the tree one folder per request, within the
 * limits of a ListingBound.
 */
#include "drel-sync/net/webdav_backend.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "drel-platform/secret_buffer.h"
#include "drel-sync/net/http_request.h"
#include "drel-sync/net/percent_encoding.h"
#include "drel-sync/net/sync_warning.h"
#include "drel-sync/net/texts.h"
#include "drel-sync/net/webdav_multistatus.h"
#include "drel-sync/net/webdav_url.h"
#include "drel-utils/fill.h"
#include "drel-utils/text.h"

namespace drel::sync {
namespace {

using platform::wipe;

constexpr std::string_view kListBody =
    R"(<?xml version="1.0" encoding="utf-8"?><propfind xmlns="DAV:"><prop><resourcetype/><getcontentlength/><getlastmodified/></prop></propfind>)";
// Two figures in a multistatus of one response.
constexpr std::uint64_t kQuotaReplyCap = std::uint64_t{1024} * 1024;
constexpr std::string_view kQuotaBody =
    R"(<?xml version="1.0" encoding="utf-8"?><propfind xmlns="DAV:"><prop><quota-available-bytes/><quota-used-bytes/></prop></propfind>)";
constexpr std::string_view kXmlContentType = "application/xml; charset=utf-8";

// Builds the header value of the Basic scheme: user, colon and password in base64. Both working
// copies are wiped once used; the returned text still reveals the password, so the backend's
// destructor wipes the member that holds it.
std::string basic_authorization(const std::string& user, const std::string& password) {
  std::string plain = user + ":" + password;
  std::string encoded(sodium_base64_encoded_len(plain.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  wipe(plain);
  // The length from sodium includes the closing NUL, which must not end up in the header: "a:b"
  // takes 4 characters, but the buffer has 5.
  encoded.resize(std::strlen(encoded.c_str()));
  std::string header = "Basic " + encoded;
  wipe(encoded);
  return header;
}

// A 409 names a missing parent folder, so what lies below it is absent too.
bool is_absent(const StorageError& e) {
  return e.kind == StorageError::Kind::NotFound || e.is(StorageError::Reason::Conflict);
}
// MKCOL answers 405 for a folder that already exists.
bool is_not_allowed(const StorageError& e) { return e.is(StorageError::Reason::NotAllowed); }

// Depth "0" asks about the named resource alone, "1" about its direct members too.
void add_propfind(HttpRequest& r, std::string_view depth, std::string_view body) {
  r.headers.push_back({"Depth", std::string(depth)});
  r.headers.push_back({"Content-Type", std::string(kXmlContentType)});
  r.body = utils::as_bytes(body);
}

StorageError walk_past_bound(ListingOverflow overflow) {
  return StorageError::fatal(std::string(net_text::kPropfindParseFailedPrefix) +
                             std::string(listing_overflow_text(overflow)));
}

// Levels of `key` below the folder `dir` that named it (`key` lies below `dir`).
std::uint32_t levels_below(std::string_view dir, std::string_view key) {
  // A server may name a folder several levels down, so the slashes are counted: `dir` "a" and
  // `key` "a/b/c" leave "b/c", which is 2 levels. The + 1 steps over the slash after `dir`; a key
  // equal to `dir` would make substr throw.
  std::string_view rest = dir.empty() ? key : key.substr(dir.size() + 1);
  return 1 + static_cast<std::uint32_t>(std::count(rest.begin(), rest.end(), '/'));
}

// The address as requests use it: a folder typed as "My Sync" or in Chinese must reach the
// server escaped, or every request after the folder's creation fails.
std::string with_escaped_path(const std::string& url) {
  std::string_view path = path_after_origin(url);
  // When the path is as long as the whole address, no origin was split off, and the text is left
  // as it is. Otherwise the path is the tail of the address, and cutting off its length leaves the
  // origin.
  if (path.size() == url.size()) return url;
  return url.substr(0, url.size() - path.size()) + escape_url_path(path);
}

}  // namespace

// Runs for each copy, so the one passed by value to the backend's constructor clears its own
// password.
WebdavConfig::~WebdavConfig() { wipe(password); }

// base_path_ is computed from base_url_, so base_url_ has to be declared first in the class:
// members are initialised in the order of declaration. The path is kept decoded and without outer
// slashes, "/My%20Sync/" becoming "My Sync", while base_url_ stays escaped for use in requests.
WebdavBackend::WebdavBackend(WebdavConfig config)
    : base_url_(with_escaped_path(config.url)),
      base_path_(strip_slashes(percent_decode_lossy(path_after_origin(base_url_)))),
      authorization_(basic_authorization(config.user, config.password)),
      agent_(std::move(config.agent)),
      listing_limits_(config.listing_limits) {}

WebdavBackend::~WebdavBackend() { wipe(authorization_); }

// Takes a complete address that is already escaped. The other requests here start from this one,
// directly or through request(), which is how they get their authorization.
HttpRequest WebdavBackend::request_to(std::string method, std::string url) const {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers.push_back({"Authorization", authorization_});
  return r;
}

// Escapes the key and appends it to the base address; an empty key, or one of slashes alone, names
// the storage folder itself.
HttpRequest WebdavBackend::request(std::string method, std::string_view key) const {
  std::string_view stripped = strip_slashes(key);
  std::string url = stripped.empty() ? base_url_ : base_url_ + "/" + encode_key_path(stripped);
  return request_to(std::move(method), std::move(url));
}

// The lock covers just the lookup, so the answer may be out of date at once. That costs little: a
// folder wrongly taken as unknown gets one more MKCOL, and one wrongly taken as known is handled
// by the second attempt in put.
bool WebdavBackend::known(const std::string& folder) {
  std::lock_guard lock(known_mutex_);
  return known_collections_.contains(folder);
}

void WebdavBackend::remember(const std::string& folder) {
  std::lock_guard lock(known_mutex_);
  known_collections_.insert(folder);
}

StorageResult<bool> WebdavBackend::storage_dir_exists() {
  HttpRequest r = request_to("PROPFIND", base_url_ + "/");
  add_propfind(r, "0", kListBody);
  // The status alone decides, so the body is not kept.
  r.keep_body = false;
  auto response = send_request(*agent_, r, net_text::kPropfindStoreFolder);
  if (response) return true;
  if (is_absent(response.error())) return false;
  return std::unexpected(response.error());
}

// MKCOL does not create missing parents, so the levels are made from the top down: for
// "dav/me/sync" first "dav", then "dav/me", then the whole path. Folders that exist already are
// passed over.
StorageResult<void> WebdavBackend::create_storage_dir() {
  const std::string origin = base_url_.substr(0, base_url_.size() - path_after_origin(base_url_).size());
  std::vector<std::string> pieces;
  for (std::string_view rest = base_path_; !rest.empty();) {
    auto slash = rest.find('/');
    if (std::string_view piece = rest.substr(0, slash); !piece.empty()) pieces.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string path;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    path += (i == 0 ? "" : "/") + pieces[i];
    HttpRequest r = request_to("MKCOL", origin + "/" + encode_key_path(path) + "/");
    r.keep_body = false;
    auto response = send_request(*agent_, r, "MKCOL " + path);
    if (response || is_not_allowed(response.error())) continue;
    const auto kind = response.error().kind;
    // Neither of these says anything about the folder, so they end the work at whatever level they
    // occur.
    if (kind == StorageError::Kind::Transient || kind == StorageError::Kind::Cancelled)
      return std::unexpected(response.error());
    // A level above the folder may be one the account cannot create but can use.
    if (i + 1 == pieces.size()) return std::unexpected(response.error());
  }
  // Refusals on upper levels were skipped above, so the server is asked whether the folder is
  // really there.
  auto exists = storage_dir_exists();
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return std::unexpected(StorageError::fatal(std::string(net_text::kFolderStillMissing)));
  return {};
}

StorageResult<std::optional<utils::Bytes>> WebdavBackend::get(std::string_view key) {
  return body_of(fetch(key, nullptr));
}

StorageResult<bool> WebdavBackend::get_into(std::string_view key, const ByteSink& sink) {
  return found(fetch(key, &sink));
}

// Serves both get and get_into; without a sink the body stays in the response. A missing object is
// an empty optional inside a successful result, which keeps it apart from a failed request.
FetchedObject WebdavBackend::fetch(std::string_view key, const ByteSink* sink) {
  HttpRequest r = request("GET", key);
  r.object_transfer = true;
  if (sink) r.body_sink = *sink;
  auto response = send_request(*agent_, r, "GET " + std::string(key));
  if (!response) {
    if (is_absent(response.error())) return std::nullopt;
    return std::unexpected(response.error());
  }
  return std::move(*response);
}

// Makes the parent folders from the top down, then uploads. For "a/b/c.bin" that is MKCOL on "a"
// and "a/b", then PUT; with both folders known, the PUT alone is sent.
StorageResult<void> WebdavBackend::put_once(std::string_view key, utils::ByteView bytes) {
  if (auto last_slash = key.rfind('/'); last_slash != std::string_view::npos) {
    std::string path;
    for (std::string_view rest = key.substr(0, last_slash); !rest.empty();) {
      auto slash = rest.find('/');
      std::string_view piece = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      // Doubled slashes give empty pieces, which must not become folders of their own.
      if (piece.empty()) continue;
      path += (path.empty() ? "" : "/") + std::string(piece);
      if (known(path)) continue;
      HttpRequest mk = request("MKCOL", path);
      mk.url += "/";
      mk.keep_body = false;
      auto made = send_request(*agent_, mk, "MKCOL " + path);
      // A folder is remembered only once the server has made it or said that it exists; any other
      // answer ends the attempt before the object is sent.
      if (!made && !is_not_allowed(made.error())) return std::unexpected(made.error());
      remember(path);
    }
  }
  HttpRequest r = request("PUT", key);
  r.headers.push_back({"Content-Type", "application/octet-stream"});
  r.body = bytes;
  r.object_transfer = true;
  r.keep_body = false;
  auto response = send_request(*agent_, r, "PUT " + std::string(key));
  if (!response) return std::unexpected(response.error());
  return {};
}

StorageResult<void> WebdavBackend::put(std::string_view key, utils::ByteView bytes) {
  auto first = put_once(key, bytes);
  if (first) return first;
  // Only an absence hints at a lost folder; other failures go back without a second upload.
  if (!is_absent(first.error())) return first;
  // A folder we thought existed is gone: forget them all and make them again, once.
  {
    // The lock has to end with this block, because put_once takes known_mutex_ again through known
    // and remember.
    std::lock_guard lock(known_mutex_);
    known_collections_.clear();
  }
  return put_once(key, bytes);
}

StorageResult<void> WebdavBackend::remove(std::string_view key) {
  HttpRequest r = request("DELETE", key);
  r.keep_body = false;
  auto response = send_request(*agent_, r, "DELETE " + std::string(key));
  // An object that is already gone counts as removed, so repeating the call gives the same result.
  // A 409 is not covered here, unlike in is_absent, and is returned as an error.
  if (!response && response.error().kind != StorageError::Kind::NotFound) return std::unexpected(response.error());
  return {};
}

StorageResult<std::optional<ObjectEntry>> WebdavBackend::stat(std::string_view key) {
  HttpRequest r = request("PROPFIND", key);
  add_propfind(r, "0", kListBody);
  const std::string context = "PROPFIND " + std::string(key);
  auto response = send_request(*agent_, r, context);
  if (!response) {
    if (is_absent(response.error())) return std::nullopt;
    return std::unexpected(response.error());
  }
  auto status = parse_multistatus(utils::to_valid_utf8(utils::as_text(response->body)), base_path_);
  if (!status) return std::unexpected(status.error());
  const std::string_view wanted = strip_slashes(key);
  // The reply is searched for the wanted key rather than trusted to hold one entry. A folder of
  // that name is no object, and the result carries the key as the caller wrote it.
  for (const auto& item : status->responses) {
    if (item.key == wanted && !item.collection) return ObjectEntry{std::string(key), item.size, item.modified};
  }
  return std::nullopt;
}

StorageResult<std::vector<ObjectEntry>> WebdavBackend::list(std::string_view prefix) {
  struct Folder {
    std::string key;
    std::uint32_t depth = 0;  // levels below the folder the walk starts from
  };
  std::vector<ObjectEntry> out;
  // The walk starts at the last folder that the prefix names in full: "a/b" starts at "a", and "b"
  // without a slash at the storage folder.
  const auto last_slash = prefix.rfind('/');
  std::vector<Folder> pending = {
      {last_slash == std::string_view::npos ? std::string() : std::string(prefix.substr(0, last_slash)), 0}};
  std::set<std::string> listed;
  // A walk has no cursor a server could hand out afresh, and lists each folder once: its
  // folder and request bounds end it. Empty folders in a row (left behind by purged lanes)
  // are no fault.
  ListingLimits limits = listing_limits_;
  limits.max_empty_pages = std::numeric_limits<std::uint32_t>::max();
  ListingBound bound(limits);
  if (auto over = bound.add_folder(pending.front().key, 0); over != ListingOverflow::None)
    return std::unexpected(walk_past_bound(over));
  bool warned_outside = false;
  // Folders are walked from a work list; a folder is entered only below the one that named
  // it and only once, so a server's hrefs can never make the walk loop; the bound ends a
  // walk that a server keeps feeding with new folders.
  while (!pending.empty()) {
    Folder folder = std::move(pending.back());
    pending.pop_back();
    const std::string d(strip_slashes(folder.key));
    const std::string request_path = d.empty() ? std::string() : d + "/";
    const std::string context = "PROPFIND " + request_path;
    // Asked before each request, so that a cancelled walk does not go on to the next folder.
    if (agent_->cancelled()) return std::unexpected(cancelled_error(context));
    if (auto over = bound.add_request(); over != ListingOverflow::None) return std::unexpected(walk_past_bound(over));
    HttpRequest r = request_to("PROPFIND", base_url_ + "/" + encode_key_path(request_path));
    add_propfind(r, "1", kListBody);
    auto response = send_request(*agent_, r, context);
    if (!response) {
      // A folder can vanish between being named and being visited, so it is skipped. This also
      // makes a prefix below a missing folder list as empty.
      if (is_absent(response.error())) continue;
      return std::unexpected(response.error());
    }
    // A listing of many objects is read in place; only one that is not valid UTF-8 is copied.
    std::string_view body = utils::as_text(response->body);
    // Declared outside the branch because `body` may point into it and is still read by the parser
    // below.
    std::string repaired;
    if (!utils::is_valid_utf8(body)) body = repaired = utils::to_valid_utf8(body);
    auto status = parse_multistatus(body, base_path_);
    if (!status) return std::unexpected(status.error());
    // Given at most once per walk, and only for a reply that had entries, none of them below the
    // storage folder; an empty reply is no reason to warn.
    if (status->closed > 0 && status->outside == status->closed && !warned_outside) {
      warned_outside = true;
      write_sync_warning(utils::fill(net_text::kLogAllOutsideStoreFolder, request_path));
    }
    std::vector<Folder> children;
    for (auto& item : status->responses) {
      // A reply at depth 1 names the asked folder too, which is neither an object nor a child.
      if (item.key == d) continue;
      if (item.collection) {
        // The added slash keeps "ab" from passing as a child of "a".
        const bool below = d.empty() ? !item.key.empty() : item.key.starts_with(d + "/");
        if (below && !listed.contains(item.key)) {
          const std::uint32_t depth = folder.depth + levels_below(d, item.key);
          if (auto over = bound.add_folder(item.key, depth); over != ListingOverflow::None)
            return std::unexpected(walk_past_bound(over));
          listed.insert(item.key);
          // The server has just named this folder, so a later upload into it can skip the MKCOL.
          remember(item.key);
          children.push_back({item.key, depth});
        }
        continue;
      }
      // Counted before the prefix filter, so objects that are dropped at the end use up the bound
      // as well.
      if (auto over = bound.add_object(item.key); over != ListingOverflow::None)
        return std::unexpected(walk_past_bound(over));
      out.push_back({std::move(item.key), item.size, item.modified});
    }
    // Keep document order for the walk: the next folder taken is the first one named.
    pending.insert(pending.end(), std::make_move_iterator(children.rbegin()), std::make_move_iterator(children.rend()));
  }
  // Whole folders were listed, but the prefix may end inside a name: "a/b" keeps "a/b1" and drops
  // "a/c".
  std::erase_if(out, [&](const ObjectEntry& e) { return !e.key.starts_with(prefix); });
  std::sort(out.begin(), out.end(), [](const ObjectEntry& a, const ObjectEntry& b) { return a.key < b.key; });
  return out;
}

// The quota is optional information: a server that answers with a NotFound or Fatal error yields
// no quota instead of a failure. Other errors, such as a transient one or a cancellation, are
// returned.
StorageResult<std::optional<StorageQuota>> WebdavBackend::quota() {
  HttpRequest r = request_to("PROPFIND", base_url_ + "/");
  add_propfind(r, "0", kQuotaBody);
  r.body_cap = kQuotaReplyCap;
  auto response = send_request(*agent_, r, net_text::kPropfindQuota);
  if (!response) {
    const auto kind = response.error().kind;
    if (kind == StorageError::Kind::NotFound || kind == StorageError::Kind::Fatal) return std::nullopt;
    return std::unexpected(response.error());
  }
  // A reply longer than a quota reply can be is no quota reply.
  if (response->body_capped) return std::nullopt;
  return parse_quota_reply(utils::to_valid_utf8(utils::as_text(response->body)));
}

}  // namespace drel::sync
