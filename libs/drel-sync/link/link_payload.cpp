#include "drel-sync/link/link_payload.h"

#include "drel-platform/secret_buffer.h"
#include "drel-platform/secret_json.h"
#include "drel-utils/json.h"
#include "drel-utils/json_members.h"

namespace drel::sync {
namespace {

using utils::json::RawMember;
using utils::json::Value;

constexpr std::string_view kSecretField = "secret";
constexpr std::string_view kKeyField = "key";

LinkResult<void> check_version(const Value& doc) {
  const Value* v = utils::json::find_field(doc, "v");
  if (v == nullptr) return std::unexpected(LinkError::Broken);
  // An integer beyond 64 bits reads as a floating-point number: a far newer payload.
  if (v->is_number_float() && v->get<double>() >= 18446744073709551616.0) return std::unexpected(LinkError::TooNew);
  auto version = utils::json::as_u64(*v);
  if (!version || *version == 0) return std::unexpected(LinkError::Broken);
  if (*version > kLinkPayloadVersion) return std::unexpected(LinkError::TooNew);
  return {};
}

const RawMember* find_raw(const std::vector<RawMember>& members, std::string_view name) {
  for (const RawMember& member : members) {
    if (member.key == name) return &member;
  }
  return nullptr;
}

// A secret member's text, decoded into a text of its exact size: none when absent (or null
// where `null_is_absent`), `Broken` when it is not a string.
LinkResult<std::optional<std::string>> secret_member(const std::vector<RawMember>& members, std::string_view name,
                                                     bool null_is_absent) {
  const RawMember* member = find_raw(members, name);
  if (member == nullptr || (null_is_absent && member->kind == "null")) return std::optional<std::string>{};
  if (member->kind != "string") return std::unexpected(LinkError::Broken);
  std::string text(utils::json::decoded_size(member->value), '\0');
  utils::json::decode_string(member->value, text);
  return std::optional<std::string>{std::move(text)};
}

}  // namespace

LinkPayload::~LinkPayload() {
  if (secret) platform::wipe(*secret);
  platform::wipe(key);
}

std::string link_payload_json(const LinkPayload& payload) {
  // Written by hand into a buffer that is wiped whenever it grows or goes, since the generic
  // writer's growing output would leave copies of the credential and the key behind; only the
  // storage description, which holds neither, goes through it.
  platform::SecretText out;
  out.reserve(256 + payload.key.size() + (payload.secret ? 2 * payload.secret->size() : 0));
  out.append(R"({"v":)").append(std::to_string(kLinkPayloadVersion));
  out.append(R"(,"backend":)").append(utils::json::dump_compact(ipc::write_backend(payload.backend)));
  if (payload.skip_cert_verify) out.append(R"(,"skip_cert_verify":true)");
  if (payload.secret) {
    out.append(R"(,"secret":)");
    platform::append_json_string(out, *payload.secret);
  }
  out.append(R"(,"key":)");
  platform::append_json_string(out, payload.key);
  out.push_back('}');
  return {out.data(), out.size()};
}

LinkResult<LinkPayload> read_link_payload(std::string_view json) {
  using namespace utils::json;
  auto record = read_raw_members(json);
  if (!record || record->kind != "map") return std::unexpected(LinkError::Broken);
  // The members that hold nothing secret are read as a document of their own.
  Value object = Value::object();
  for (const RawMember& member : record->members) {
    if (member.key == kSecretField || member.key == kKeyField) continue;
    auto value = parse_strict(member.value);
    if (!value) return std::unexpected(LinkError::Broken);
    object[member.key] = std::move(*value);
  }
  if (auto version = check_version(object); !version) return std::unexpected(version.error());

  LinkPayload out;
  auto backend = required_field(object, "backend", [](const Value& value) { return ipc::read_backend(value); });
  auto skip = defaulted_field(object, "skip_cert_verify", as_bool, false);
  auto secret = secret_member(record->members, kSecretField, true);
  if (secret && *secret) out.secret = std::move(**secret);
  auto key = secret_member(record->members, kKeyField, false);
  if (key && *key) out.key = std::move(**key);
  if (!backend || !skip || !secret || !key || !*key) return std::unexpected(LinkError::Broken);
  if (backend->is_unknown()) return std::unexpected(LinkError::TooNew);
  out.backend = std::move(*backend);
  out.skip_cert_verify = *skip;
  return out;
}

}  // namespace drel::sync
