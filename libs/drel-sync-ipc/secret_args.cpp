#include "drel-sync-ipc/secret_args.h"

#include <algorithm>
#include <optional>

#include "drel-sync-ipc/messages.h"
#include "drel-utils/json_members.h"

namespace drel::ipc {
namespace {

using utils::json::RawMember;
using utils::json::RawRepeats;

bool carries_secrets(CommandOp op) {
  switch (op) {
    case CommandOp::SetSecret:
    case CommandOp::TestConnection:
    case CommandOp::ImportKey:
    case CommandOp::ExportLink:
    case CommandOp::InspectLink:
    case CommandOp::ImportLink:
    case CommandOp::LoginCallback: return true;
    default: return false;
  }
}

// Any "op" naming such a command: the generic reader keeps the last of repeated keys, and
// hiding too much is harmless.
bool names_secret_command(const std::vector<RawMember>& members) {
  return std::ranges::any_of(members, [](const RawMember& member) {
    if (member.key != "op" || member.kind != "string") return false;
    std::string name(utils::json::decoded_size(member.value), '\0');
    utils::json::decode_string(member.value, name);
    std::optional<CommandOp> op = command_op_from_name(name);
    return op && carries_secrets(*op);
  });
}

}  // namespace

SecretArgs find_secret_args(std::string_view body) {
  SecretArgs secrets;
  // The generic parser reads a frame up to a NUL byte before it refuses what follows: the
  // secrets of the value before one are hidden from it as well.
  auto record = utils::json::read_raw_members(body.substr(0, body.find('\0')), RawRepeats::Kept);
  if (!record || !names_secret_command(record->members)) return secrets;
  for (const RawMember& member : record->members) {
    if (member.key != "args" || member.kind != "map") continue;
    auto args = utils::json::read_raw_members(member.value, RawRepeats::Kept);
    if (!args) continue;
    secrets.kept.clear();  // only the last "args" is decoded
    for (const RawMember& arg : args->members) {
      if (arg.kind != "string") continue;
      secrets.hidden.push_back(arg.value);
      std::erase_if(secrets.kept, [&](const auto& kept) { return kept.first == arg.key; });
      secrets.kept.emplace_back(arg.key, arg.value);
    }
  }
  return secrets;
}

std::string mask_secret_args(std::string_view body, const SecretArgs& secrets) {
  std::string masked(body);
  for (std::string_view raw : secrets.hidden) {
    // Inside the quotes; the same length keeps every position the reader reports.
    const auto at = static_cast<std::size_t>(raw.data() - body.data());
    std::fill_n(masked.begin() + static_cast<std::ptrdiff_t>(at + 1), raw.size() - 2, 'x');
  }
  return masked;
}

void restore_secret_args(utils::json::Value& args, const SecretArgs& secrets) {
  if (!args.is_object()) return;
  for (const auto& [key, raw] : secrets.kept) {
    auto found = args.find(key);
    if (found == args.end() || !found->is_string()) continue;
    auto& text = found->get_ref<std::string&>();
    const std::size_t size = utils::json::decoded_size(raw);
    // The masked text is as long as the value as written, which is never shorter than decoded.
    if (text.size() + 2 != raw.size()) continue;
    utils::json::decode_string(raw, {text.data(), size});
    text.resize(size);
  }
}

}  // namespace drel::ipc
