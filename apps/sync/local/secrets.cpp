#include "sync/local/secrets.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "drel-platform/secret_buffer.h"
#include "drel-utils/json.h"

namespace drel::sync_service {
namespace {

namespace json = utils::json;

struct Field {
  std::string_view name;
  std::optional<std::string> Secrets::*member;
};

// The record's keys in the order they are written.
constexpr std::array<Field, 4> kFields{{
    {"dek", &Secrets::dek},
    {"password", &Secrets::password},
    {"backend_id", &Secrets::backend_id},
    {"dek_backend_id", &Secrets::dek_backend_id},
}};

// Zeroes every text inside a parsed or built document before it is released.
template <class Json>
void wipe_strings(Json& value) {
  if (value.is_string()) {
    platform::wipe(value.template get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& child : value) wipe_strings(child);
  }
}

std::string fill(const char* pattern, std::string_view text) { return fmt::format(fmt::runtime(pattern), text); }

}  // namespace

std::expected<Secrets, std::string> parse_secrets(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error().text());
  struct Wiper {
    json::Value& doc;
    ~Wiper() { wipe_strings(doc); }
  } wiper{*parsed};
  if (auto is_object = json::require_object(*parsed, "struct Secrets"); !is_object) {
    return std::unexpected(is_object.error());
  }
  Secrets secrets;
  for (const Field& field : kFields) {
    auto value = json::optional_field(*parsed, field.name, json::as_string);
    if (!value) return std::unexpected(value.error());
    secrets.*field.member = std::move(*value);
  }
  return secrets;
}

LoadedSecrets load_secrets(platform::SecretStore& store) {
  auto loaded = store.load_secret_bytes();
  if (!loaded) return {{}, fill(kSecretsReadFailedText, loaded.error())};
  if (!loaded->has_value()) return {};
  // The plain bytes are a SecretBuffer: zeroed when released, parsed or not.
  auto secrets = parse_secrets((*loaded)->text());
  if (!secrets) return {{}, fill(kSecretsCorruptText, secrets.error())};
  return {std::move(*secrets), std::nullopt};
}

std::expected<void, std::string> save_secrets(const Secrets& secrets, platform::SecretStore& store,
                                              platform::OldBlob old) {
  if (!secrets.dek && !secrets.password) {
    // Without key or credential there is nothing worth protecting: the identities go too.
    auto deleted = store.delete_secret_bytes(old);
    if (!deleted) return std::unexpected(fill(kSecretsClearFailedText, deleted.error()));
    return {};
  }
  json::OrderedValue record = json::OrderedValue::object();
  for (const Field& field : kFields) {
    if (const auto& value = secrets.*field.member) record[std::string(field.name)] = *value;
  }
  std::string text = json::dump_compact(record);
  wipe_strings(record);
  auto saved = store.save_secret_bytes(utils::as_bytes(text), old);
  platform::wipe(text);
  if (!saved) return std::unexpected(fill(kSecretsWriteFailedText, saved.error()));
  return {};
}

}  // namespace drel::sync_service
