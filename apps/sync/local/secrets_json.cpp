#include "sync/local/secrets_json.h"

#include <array>
#include <optional>

#include "drel-platform/secret_json.h"
#include "drel-utils/json_members.h"
#include "sync/local/secrets.h"

namespace drel::sync_service {
namespace {

using platform::SecretText;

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

}  // namespace

SecretText write_secrets_json(const Secrets& secrets) {
  SecretText out;
  out.reserve(128);
  out.push_back('{');
  for (const Field& field : kFields) {
    const auto& value = secrets.*field.member;
    if (!value) continue;
    if (out.size() > 1) out.push_back(',');
    platform::append_json_string(out, field.name);
    out.push_back(':');
    platform::append_json_string(out, *value);
  }
  out.push_back('}');
  return out;
}

std::expected<Secrets, std::string> read_secrets_json(std::string_view text) {
  auto record = utils::json::read_raw_members(text);
  if (!record) return std::unexpected(record.error().text());
  if (record->kind != "map") {
    return std::unexpected("invalid type: " + std::string(record->kind) + ", expected struct Secrets");
  }
  // A field of the wrong type is named in the record's order, whatever the text's order.
  for (const Field& field : kFields) {
    for (const auto& member : record->members) {
      if (member.key == field.name && member.kind != "string" && member.kind != "null") {
        return std::unexpected("invalid type: " + std::string(member.kind) + ", expected a string");
      }
    }
  }
  // Each value is decoded once, into a text of its exact size that the record's owner wipes.
  Secrets secrets;
  for (const auto& member : record->members) {
    if (member.kind != "string") continue;
    for (const Field& field : kFields) {
      if (member.key != field.name) continue;
      std::string value(utils::json::decoded_size(member.value), '\0');
      utils::json::decode_string(member.value, value);
      secrets.*field.member = std::move(value);
    }
  }
  return secrets;
}

}  // namespace drel::sync_service
