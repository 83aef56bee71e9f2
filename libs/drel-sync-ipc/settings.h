#pragma once
// The sync settings the core hands the service ("hello" and "settings" frames), and the
// checks run on settings that arrive inside a configuration link.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "drel-utils/json.h"
#include "drel-utils/json_document.h"

namespace drel::ipc {

// When rounds start by themselves.
enum class SyncMode { Realtime, Manual, Periodic };

// Which kinds of user data take part; all on by default.
struct SyncContent {
  bool learned = true;
  bool completion = true;
  bool stats = true;
  bool themes = true;
  bool extensions = true;
  bool schemas = true;

  bool operator==(const SyncContent&) const = default;
};

struct WebdavBackend {
  std::string url;
  std::string user;
  bool operator==(const WebdavBackend&) const = default;
};

struct S3Backend {
  std::string endpoint;
  std::string region;
  std::string bucket;
  std::string prefix;
  std::string access_key_id;
  bool path_style = false;
  bool operator==(const S3Backend&) const = default;
};

struct OfficialBackend {
  std::string account_id;
  std::string account;
  bool operator==(const OfficialBackend&) const = default;
};

// A storage kind of a newer version of the product; keeps nothing of what it was read from.
struct UnknownBackend {
  bool operator==(const UnknownBackend&) const = default;
};

// The remote store and how to reach it (no credentials: those live in the secrets).
struct Backend {
  using Kind = std::variant<WebdavBackend, S3Backend, OfficialBackend, UnknownBackend>;
  Kind kind;

  bool is_unknown() const { return std::holds_alternative<UnknownBackend>(kind); }
  bool is_official() const { return std::holds_alternative<OfficialBackend>(kind); }
  const WebdavBackend* webdav() const { return std::get_if<WebdavBackend>(&kind); }
  const S3Backend* s3() const { return std::get_if<S3Backend>(&kind); }
  const OfficialBackend* official() const { return std::get_if<OfficialBackend>(&kind); }

  bool operator==(const Backend&) const = default;
};

struct SyncSettings {
  bool enabled = false;
  std::optional<Backend> backend;
  std::uint32_t interval_min = 15;
  SyncMode mode = SyncMode::Periodic;
  std::string device_name;
  bool skip_cert_verify = false;
  SyncContent content;

  bool operator==(const SyncSettings&) const = default;
};

inline constexpr std::uint32_t kMaxIntervalMin = 1440;
inline constexpr std::size_t kMaxDeviceNameChars = 64;

// "realtime" and "manual" exactly; any other text is periodic.
SyncMode sync_mode_from_text(std::string_view text);
std::string_view sync_mode_text(SyncMode mode);

// Readers: unknown keys are skipped, known keys given twice or of the wrong type are refused,
// absent keys take their defaults. The error is the reader's message (it never quotes input).
// `document`, when the value is part of one, tells which keys were repeated and takes the
// spot of the error.
std::expected<SyncSettings, std::string> read_sync_settings(const utils::json::Value& value,
                                                            const utils::json::Document* document = nullptr);
std::expected<SyncContent, std::string> read_sync_content(const utils::json::Value& value,
                                                          const utils::json::Document* document = nullptr);
std::expected<Backend, std::string> read_backend(const utils::json::Value& value,
                                                 const utils::json::Document* document = nullptr);
// "backend": an object, or null for none.
std::expected<std::optional<Backend>, std::string> read_optional_backend(
    const utils::json::Value& value, const utils::json::Document* document = nullptr);

// Written form: "type" first, every key of the alternative in order; unknown as {"type":"unknown"}.
utils::json::OrderedValue write_backend(const Backend& backend);
// The settings as the core sends them (every key written; "backend" null when none).
utils::json::OrderedValue write_sync_settings(const SyncSettings& settings);

// A WebDAV address with a query or fragment would put every key there, so that all objects
// land on one file of the server: refused wherever an address is taken.
inline constexpr std::string_view kWebdavQueryOrFragmentText = "WebDAV 地址不能包含 ? 或 #";
inline bool has_query_or_fragment(std::string_view url) { return url.find_first_of("?#") != std::string_view::npos; }

// The first failing check's user text, or nothing when the settings are acceptable.
std::optional<std::string> validate_settings(const SyncSettings& settings);
// Refuses credentials in the authority and plain http to public hosts.
std::optional<std::string> check_endpoint_url(std::string_view label, std::string_view url);

}  // namespace drel::ipc
