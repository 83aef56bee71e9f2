/*
 * Builds the settings document as text and writes it in one atomic step. Values are rendered to
 * TOML first and collected in a TomlTable, which knows only keys and finished value texts; nested
 * tables are rendered inline and stored in the root as one more value. This keeps the whole
 * document at one line per root key, in the order the keys were set. A separate function turns the
 * content switches into folder prefixes for the file sync.
 */
#include "sync/local/settings_file.h"

#include <fmt/format.h>

#include <algorithm>

#include "drel-platform/atomic_file.h"

namespace drel::sync_service {

// `value` must already be valid TOML and `key` a bare key, since both are written out without
// quoting. The search is linear, which suits tables of a few keys and keeps their insertion order.
void TomlTable::set_rendered(std::string_view key, std::string value) {
  auto found = std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) { return entry.first == key; });
  if (found != entries_.end()) {
    found->second = std::move(value);
  } else {
    entries_.emplace_back(std::string(key), std::move(value));
  }
}

std::string TomlTable::render_lines() const {
  std::string out;
  for (const auto& [key, value] : entries_) out += fmt::format("{} = {}\n", key, value);
  return out;
}

// An inline table has to stay on one line; string values cannot break it, because
// toml_basic_string escapes line breaks. Two keys give "{ a = 1, b = 2 }".
std::string TomlTable::render_inline() const {
  if (entries_.empty()) return "{}";
  std::string out = "{ ";
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("{} = {}", entries_[i].first, entries_[i].second);
  }
  return out + " }";
}

std::string toml_basic_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

void toml_set_bool(TomlTable& table, std::string_view key, bool value) {
  table.set_rendered(key, value ? "true" : "false");
}

void toml_set_string(TomlTable& table, std::string_view key, std::string_view value) {
  table.set_rendered(key, toml_basic_string(value));
}

void toml_set_integer(TomlTable& table, std::string_view key, long long value) {
  table.set_rendered(key, std::to_string(value));
}

void toml_set_type(TomlTable& table, std::string_view type) { toml_set_string(table, "type", type); }

void write_content_table(TomlTable& root, const ipc::SyncContent& content) {
  TomlTable table;
  toml_set_bool(table, "learned", content.learned);
  toml_set_bool(table, "completion", content.completion);
  toml_set_bool(table, "stats", content.stats);
  toml_set_bool(table, "themes", content.themes);
  toml_set_bool(table, "extensions", content.extensions);
  toml_set_bool(table, "schemas", content.schemas);
  root.set_rendered("content", table.render_inline());
}

namespace {

// Picks the keys by the kind the backend holds; the kind tag comes first, and a backend that is
// none of the three known kinds keeps the tag "unknown" alone.
TomlTable backend_table(const ipc::Backend& backend) {
  TomlTable table;
  if (const auto* webdav = backend.webdav()) {
    toml_set_type(table, "webdav");
    toml_set_string(table, "url", webdav->url);
    toml_set_string(table, "user", webdav->user);
  } else if (const auto* s3 = backend.s3()) {
    toml_set_type(table, "s3");
    toml_set_string(table, "endpoint", s3->endpoint);
    toml_set_string(table, "region", s3->region);
    toml_set_string(table, "bucket", s3->bucket);
    toml_set_string(table, "prefix", s3->prefix);
    toml_set_string(table, "access_key_id", s3->access_key_id);
    toml_set_bool(table, "path_style", s3->path_style);
  } else if (const auto* official = backend.official()) {
    toml_set_type(table, "official");
    toml_set_string(table, "account_id", official->account_id);
    toml_set_string(table, "account", official->account);
  } else {
    toml_set_type(table, "unknown");
  }
  return table;
}

}  // namespace

// "enabled", "interval_min" and "device_name" are written every time. The other keys appear only
// when they say something: a backend that is set, a mode other than Periodic, certificate checks
// switched off, or content switches that differ from the defaults.
std::string settings_toml_text(const ipc::SyncSettings& settings) {
  TomlTable root;
  toml_set_bool(root, "enabled", settings.enabled);
  // Inline rather than under a [backend] header, which would pull the root keys that follow into
  // the backend table.
  if (settings.backend) root.set_rendered("backend", backend_table(*settings.backend).render_inline());
  toml_set_integer(root, "interval_min", settings.interval_min);
  if (settings.mode != ipc::SyncMode::Periodic) toml_set_string(root, "mode", ipc::sync_mode_text(settings.mode));
  toml_set_string(root, "device_name", settings.device_name);
  if (settings.skip_cert_verify) toml_set_bool(root, "skip_cert_verify", true);
  // One changed switch is enough to write all six, so the table can be read without knowing the
  // defaults.
  if (settings.content != ipc::SyncContent{}) write_content_table(root, settings.content);
  return root.render_lines();
}

std::expected<void, std::string> write_settings_file(const std::filesystem::path& file,
                                                     const ipc::SyncSettings& settings) {
  // The rendered text is a temporary that lives until the end of this expression, which covers the
  // write.
  return platform::write_file_atomic(file, utils::as_bytes(settings_toml_text(settings)));
}

std::vector<std::string> excluded_content_dirs(const ipc::SyncContent& content) {
  std::vector<std::string> dirs;
  // One switch governs two trees, so turning themes off alone yields two prefixes.
  if (!content.themes) {
    dirs.emplace_back("themes");
    dirs.emplace_back("mobile/skins");
  }
  if (!content.extensions) dirs.emplace_back("extensions");
  if (!content.schemas) dirs.emplace_back("schemas");
  return dirs;
}

}  // namespace drel::sync_service
