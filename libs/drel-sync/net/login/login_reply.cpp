#include "drel-sync/net/login/login_reply.h"

#include "drel-utils/text.h"

namespace drel::sync {

std::optional<LoginReply> LoginReply::read(utils::ByteView body) {
  if (!utils::is_valid_utf8(utils::as_text(body))) return std::nullopt;
  platform::SecretBuffer text(utils::Bytes(body.begin(), body.end()));
  auto record = utils::json::read_raw_members(text.text(), utils::json::RawRepeats::Kept);
  if (!record) return std::nullopt;
  std::vector<utils::json::RawMember> members = std::move(record->members);
  return LoginReply(std::move(text), std::move(members));
}

const utils::json::RawMember* LoginReply::find(std::string_view name) const {
  const utils::json::RawMember* found = nullptr;
  for (const auto& member : members_) {
    if (member.key == name) found = &member;
  }
  return found;
}

std::optional<std::string> LoginReply::text(std::string_view name) const {
  const utils::json::RawMember* member = find(name);
  if (member == nullptr || member->kind != "string") return std::nullopt;
  std::string text(utils::json::decoded_size(member->value), '\0');
  utils::json::decode_string(member->value, text);
  return text;
}

std::optional<utils::json::Value> LoginReply::plain(std::string_view name) const {
  const utils::json::RawMember* member = find(name);
  if (member == nullptr) return std::nullopt;
  auto value = utils::json::parse_strict(member->value, {.reject_duplicate_keys = false});
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace drel::sync
