/*
 * Turns the sync settings between JSON and typed structs, and checks whether a set of settings is
 * acceptable to use. Reading goes from the settings object down into its content and backend,
 * where the "type" text picks the reader for the remaining keys. Reading settles only shape and
 * type: an interval of 0 or an empty address is read without complaint, and validate_settings
 * judges such values as a separate step. That step passes addresses to check_endpoint_url, which
 * relies on the strict IPv4 and IPv6 parsers to decide where plain http is tolerable. The
 * functions share no state.
 */
#include "drel-sync-ipc/settings.h"

#include <array>
#include <cctype>
#include <charconv>

#include "drel-sync-ipc/texts.h"
#include "drel-utils/fill.h"
#include "drel-utils/record_reader.h"
#include "drel-utils/text.h"

namespace drel::ipc {
namespace {

using utils::json::Document;
using utils::json::OrderedValue;
using utils::json::Value;

using namespace settings_text;

// Takes any text, known mode or not, because sync_mode_from_text settles the meaning later; null
// is still refused, as it is not a string.
std::expected<std::string, std::string> read_mode_text(const Value& v) { return utils::json::as_string(v); }

// Both keys must be present, but either may be an empty text; an empty url is turned down only by
// validate_settings.
std::expected<WebdavBackend, std::string> read_webdav(const Value& object, const Document* document) {
  WebdavBackend out;
  utils::json::RecordReader r(object, document);
  r.required("url", out.url, utils::json::as_string);
  r.required("user", out.user, utils::json::as_string);
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return out;
}

// The optional keys keep the struct's defaults when absent: empty region and prefix, path_style
// false. A caller therefore can't tell an absent region from an empty one.
std::expected<S3Backend, std::string> read_s3(const Value& object, const Document* document) {
  S3Backend out;
  utils::json::RecordReader r(object, document);
  r.required("endpoint", out.endpoint, utils::json::as_string);
  r.optional("region", out.region, utils::json::as_string);
  r.required("bucket", out.bucket, utils::json::as_string);
  r.optional("prefix", out.prefix, utils::json::as_string);
  r.required("access_key_id", out.access_key_id, utils::json::as_string);
  r.optional("path_style", out.path_style, utils::json::as_bool);
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return out;
}

// Neither key is required, so {"type":"official"} alone reads well and gives an empty account_id,
// which validate_settings then reports as a missing login.
std::expected<OfficialBackend, std::string> read_official(const Value& object, const Document* document) {
  OfficialBackend out;
  utils::json::RecordReader r(object, document);
  r.optional("account_id", out.account_id, utils::json::as_string);
  r.optional("account", out.account, utils::json::as_string);
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return out;
}

// Lifts the result for one storage kind into the common Backend, so that read_backend can return
// every kind alike; an error text passes through unchanged.
template <class T>
std::expected<Backend, std::string> wrap(std::expected<T, std::string> read) {
  if (!read) return std::unexpected(read.error());
  return Backend{std::move(*read)};
}

std::string trimmed(std::string_view text) { return std::string(utils::trim_unicode_whitespace(text)); }

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast to unsigned char is needed: tolower is undefined for negative values other than
    // EOF, which bytes above 0x7F become where char is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Four decimal numbers 0-255 joined by dots, none with a leading zero. libcurl reads a part
// with a leading zero as octal ("010.0.0.5" is 8.0.0.5, a public host): a form it could read
// another way must never pass for a private address.
std::optional<std::array<unsigned, 4>> parse_ipv4(std::string_view host) {
  std::array<unsigned, 4> parts{};
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    // A dot is demanded before the second, third and fourth part, so "10.1" fails here when it
    // runs out of text before the third part.
    if (i > 0) {
      if (at >= host.size() || host[at] != '.') return std::nullopt;
      ++at;
    }
    std::size_t start = at;
    while (at < host.size() && host[at] >= '0' && host[at] <= '9') ++at;
    // The cap of three digits also keeps the value at 999 or less, so the conversion below can't
    // overflow.
    if (at == start || at - start > 3) return std::nullopt;
    if (at - start > 1 && host[start] == '0') return std::nullopt;
    unsigned value = 0;
    std::from_chars(host.data() + start, host.data() + at, value);
    if (value > 255) return std::nullopt;
    parts[static_cast<std::size_t>(i)] = value;
  }
  // The whole host must be used up; otherwise "10.0.0.5." would count as 10.0.0.5.
  if (at != host.size()) return std::nullopt;
  return parts;
}

bool is_private_ipv4(const std::array<unsigned, 4>& a) {
  return a[0] == 10 || a[0] == 127 || (a[0] == 169 && a[1] == 254) || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) ||
         (a[0] == 192 && a[1] == 168);
}

std::optional<unsigned> parse_hex_group(std::string_view group) {
  if (group.empty() || group.size() > 4) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(group.data(), group.data() + group.size(), value, 16);
  // from_chars stops at the first character that is not a hex digit, so reaching the end is
  // checked too: "0x1" would otherwise pass as 0.
  if (ec != std::errc() || end != group.data() + group.size()) return std::nullopt;
  return value;
}

// An IPv6 address in standard text form (with "::" and an optional dotted IPv4 tail).
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view host) {
  auto split = [](std::string_view text) {
    std::vector<std::string_view> groups;
    // No text means no groups, not one empty group: this lets "::1" have an empty head. An empty
    // group between single colons is still kept and later refused by parse_hex_group.
    if (text.empty()) return groups;
    std::size_t start = 0;
    while (true) {
      auto colon = text.find(':', start);
      groups.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    return groups;
  };
  auto to_words = [](const std::vector<std::string_view>& groups,
                     bool last_may_be_v4) -> std::optional<std::vector<std::uint16_t>> {
    std::vector<std::uint16_t> words;
    for (std::size_t i = 0; i < groups.size(); ++i) {
      if (last_may_be_v4 && i + 1 == groups.size() && groups[i].find('.') != std::string_view::npos) {
        auto v4 = parse_ipv4(groups[i]);
        if (!v4) return std::nullopt;
        words.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
        words.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
        continue;
      }
      auto g = parse_hex_group(groups[i]);
      if (!g) return std::nullopt;
      words.push_back(static_cast<std::uint16_t>(*g));
    }
    return words;
  };
  std::array<std::uint16_t, 8> out{};
  auto gap = host.find("::");
  if (gap == std::string_view::npos) {
    auto words = to_words(split(host), true);
    // Without "::" the words must fill the address exactly, a dotted tail counting as two.
    if (!words || words->size() != 8) return std::nullopt;
    std::copy(words->begin(), words->end(), out.begin());
    return out;
  }
  // The search starts one character after the gap, not two, so that ":::" is refused as well as a
  // second "::" further on.
  if (host.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
  // Dotted IPv4 is allowed only at the very end of the address, hence not in the part before the
  // gap.
  auto head = to_words(split(host.substr(0, gap)), false);
  auto tail = to_words(split(host.substr(gap + 2)), true);
  // At most seven written words, so the gap stands for at least one zero word.
  if (!head || !tail || head->size() + tail->size() > 7) return std::nullopt;
  std::copy(head->begin(), head->end(), out.begin());
  // The tail is aligned to the end and the zeros from the initialisation remain as the gap:
  // "fd12::5" gives word 0 = 0xfd12, word 7 = 5 and zeros between.
  std::copy(tail->begin(), tail->end(), out.end() - static_cast<std::ptrdiff_t>(tail->size()));
  return out;
}

bool is_private_ipv6(const std::array<std::uint16_t, 8>& w) {
  bool loopback = w[7] == 1;
  for (int i = 0; i < 7; ++i) loopback = loopback && w[static_cast<std::size_t>(i)] == 0;
  // The masks keep the top 7 and top 10 bits, matching fc00::/7 (unique local) and fe80::/10
  // (link-local). For example, 0xfd12 & 0xfe00 is 0xfc00.
  return loopback || (w[0] & 0xfe00) == 0xfc00 || (w[0] & 0xffc0) == 0xfe80;
}

// Expects the host in lower case, without port or brackets. Names are not resolved: apart from
// "localhost", a host that parses as neither address form counts as public.
bool is_local_host(std::string_view host) {
  if (host == "localhost") return true;
  if (auto v4 = parse_ipv4(host)) return is_private_ipv4(*v4);
  if (auto v6 = parse_ipv6(host)) return is_private_ipv6(*v6);
  return false;
}

std::size_t count_scalar_values(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx; skipping them counts one per character, so
    // a three-byte Chinese character counts once.
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace

SyncMode sync_mode_from_text(std::string_view text) {
  if (text == "realtime") return SyncMode::Realtime;
  if (text == "manual") return SyncMode::Manual;
  return SyncMode::Periodic;
}

// Inverse of sync_mode_from_text for the three modes, so a written mode reads back as the same
// one.
std::string_view sync_mode_text(SyncMode mode) {
  switch (mode) {
    case SyncMode::Realtime: return "realtime";
    case SyncMode::Manual: return "manual";
    case SyncMode::Periodic: break;
  }
  return "periodic";
}

std::expected<SyncContent, std::string> read_sync_content(const Value& value, const Document* document) {
  // Must come before the keys are looked up: a value such as [] is an error, not a content with
  // every default.
  if (auto ok = utils::json::require_object(value, "struct SyncContent"); !ok) return std::unexpected(ok.error());
  SyncContent out;
  utils::json::RecordReader r(value, document);
  r.optional("learned", out.learned, utils::json::as_bool);
  r.optional("completion", out.completion, utils::json::as_bool);
  r.optional("stats", out.stats, utils::json::as_bool);
  r.optional("themes", out.themes, utils::json::as_bool);
  r.optional("extensions", out.extensions, utils::json::as_bool);
  r.optional("schemas", out.schemas, utils::json::as_bool);
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  return out;
}

std::expected<Backend, std::string> read_backend(const Value& value, const Document* document) {
  if (auto ok = utils::json::require_object(value, "internally tagged enum Backend"); !ok)
    return std::unexpected(ok.error());
  // The tag is a key of every alternative, so it may not repeat even in an unknown one.
  std::string name;
  // The object is read twice, first for its tag alone and then by the reader of the chosen kind,
  // to which "type" is just an unknown key.
  utils::json::RecordReader tag(value, document);
  tag.required("type", name, utils::json::as_string);
  if (auto ok = tag.finish(); !ok) return std::unexpected(ok.error());
  if (name == "webdav") return wrap(read_webdav(value, document));
  if (name == "s3") return wrap(read_s3(value, document));
  if (name == "official") return wrap(read_official(value, document));
  // The comparison above is exact, so "S3" lands here too. The other keys are not read, and one of
  // a wrong type does no harm.
  return Backend{UnknownBackend{}};
}

std::expected<std::optional<Backend>, std::string> read_optional_backend(const Value& value, const Document* document) {
  if (value.is_null()) return std::optional<Backend>{};
  auto backend = read_backend(value, document);
  if (!backend) return std::unexpected(backend.error());
  return std::optional<Backend>{std::move(*backend)};
}

std::expected<SyncSettings, std::string> read_sync_settings(const Value& value, const Document* document) {
  if (auto ok = utils::json::require_object(value, "struct SyncSettings"); !ok) return std::unexpected(ok.error());
  SyncSettings out;
  // An absent "mode" leaves this text in place, which maps to the same default as the struct's
  // own.
  std::string mode = "periodic";
  utils::json::RecordReader r(value, document);
  r.optional("enabled", out.enabled, utils::json::as_bool);
  r.optional("backend", out.backend, read_optional_backend);
  // Any 32-bit unsigned number is taken; the range of 1 to kMaxIntervalMin is enforced by
  // validate_settings alone.
  r.optional("interval_min", out.interval_min, utils::json::as_u32);
  r.optional("mode", mode, read_mode_text);
  r.optional("device_name", out.device_name, utils::json::as_string);
  r.optional("skip_cert_verify", out.skip_cert_verify, utils::json::as_bool);
  r.optional("content", out.content, read_sync_content);
  if (auto done = r.finish(); !done) return std::unexpected(done.error());
  out.mode = sync_mode_from_text(mode);
  return out;
}

OrderedValue write_backend(const Backend& backend) {
  OrderedValue out = OrderedValue::object();
  if (const auto* w = backend.webdav()) {
    out["type"] = "webdav";
    out["url"] = w->url;
    out["user"] = w->user;
  } else if (const auto* s = backend.s3()) {
    out["type"] = "s3";
    out["endpoint"] = s->endpoint;
    out["region"] = s->region;
    out["bucket"] = s->bucket;
    out["prefix"] = s->prefix;
    out["access_key_id"] = s->access_key_id;
    out["path_style"] = s->path_style;
  } else if (const auto* o = backend.official()) {
    out["type"] = "official";
    out["account_id"] = o->account_id;
    out["account"] = o->account;
  } else {
    // Nothing was kept of an unknown kind, so reading settings and writing them again loses that
    // backend's keys.
    out["type"] = "unknown";
  }
  return out;
}

OrderedValue write_sync_settings(const SyncSettings& settings) {
  OrderedValue out = OrderedValue::object();
  out["enabled"] = settings.enabled;
  out["backend"] = settings.backend ? write_backend(*settings.backend) : OrderedValue(nullptr);
  out["interval_min"] = settings.interval_min;
  out["mode"] = std::string(sync_mode_text(settings.mode));
  out["device_name"] = settings.device_name;
  out["skip_cert_verify"] = settings.skip_cert_verify;
  OrderedValue content = OrderedValue::object();
  content["learned"] = settings.content.learned;
  content["completion"] = settings.content.completion;
  content["stats"] = settings.content.stats;
  content["themes"] = settings.content.themes;
  content["extensions"] = settings.content.extensions;
  content["schemas"] = settings.content.schemas;
  out["content"] = std::move(content);
  return out;
}

std::optional<std::string> check_endpoint_url(std::string_view label, std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view scheme = url.substr(0, scheme_end);
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Comes before the scheme check, because credentials are refused under every scheme, https
  // included, and for private hosts too.
  if (authority.find('@') != std::string_view::npos) return utils::fill(kCredentialsInUrlText, label);
  if (!equals_ascii_nocase(scheme, "http")) return std::nullopt;

  std::string_view host;
  if (authority.starts_with('[')) {
    // For "[::1]:8080" this takes "::1". Brackets are handled apart because the colons of an IPv6
    // address would confuse the search for a port below.
    host = authority.substr(
        1, authority.find(']') == std::string_view::npos ? std::string_view::npos : authority.find(']') - 1);
  } else {
    auto colon = authority.rfind(':');
    host = colon == std::string_view::npos ? authority : authority.substr(0, colon);
  }
  if (is_local_host(ascii_lower(host))) return std::nullopt;
  return utils::fill(kPlainHttpText, label);
}

// The order of the checks decides which text the user sees when several things are wrong.
// Addresses and ids are trimmed only for checking; the settings themselves stay as they are.
std::optional<std::string> validate_settings(const SyncSettings& settings) {
  if (settings.interval_min < 1 || settings.interval_min > kMaxIntervalMin)
    return utils::fill(kIntervalText, kMaxIntervalMin);
  if (count_scalar_values(settings.device_name) > kMaxDeviceNameChars)
    return utils::fill(kDeviceNameText, kMaxDeviceNameChars);
  // Only a missing backend depends on `enabled`; one that is present is checked in full even while
  // sync is switched off.
  if (!settings.backend) {
    if (settings.enabled) return std::string(kNeedsBackendText);
    return std::nullopt;
  }
  const Backend& backend = *settings.backend;
  if (backend.is_unknown()) return std::string(kUnknownBackendText);
  if (const auto* o = backend.official()) {
    if (trimmed(o->account_id).empty()) return std::string(kNeedsLoginText);
    return std::nullopt;
  }
  if (const auto* w = backend.webdav()) {
    std::string url = trimmed(w->url);
    if (url.empty()) return std::string(kWebdavEmptyText);
    if (!url.starts_with("http://") && !url.starts_with("https://")) return std::string(kWebdavSchemeText);
    if (has_query_or_fragment(url)) return std::string(kWebdavQueryOrFragmentText);
    return check_endpoint_url(kWebdavLabel, url);
  }
  // The pointer can't be null: the unknown, official and WebDAV kinds have all returned above. A
  // new alternative of Backend::Kind needs its own branch before this line.
  const S3Backend& s = *backend.s3();
  std::string endpoint = trimmed(s.endpoint);
  if (endpoint.empty()) return std::string(kS3EndpointEmptyText);
  if (auto bad = check_endpoint_url(kS3Label, endpoint)) return bad;
  if (trimmed(s.bucket).empty()) return std::string(kS3BucketEmptyText);
  if (trimmed(s.access_key_id).empty()) return std::string(kS3KeyIdEmptyText);
  return std::nullopt;
}

}  // namespace drel::ipc
