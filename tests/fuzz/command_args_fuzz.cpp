// Each command's reading of its arguments. The first byte picks the command; the rest is its
// "args" as the core sends them, read from a whole command frame and then through the readers
// the handlers use, for the names and kinds each handler reads. No handler runs: only what
// they read is looked at. A text argument is a JSON string and valid UTF-8, a flag is true
// only for JSON true, and trimming a passphrase or a name never cuts a character apart.
#include <span>

#include "drel-sync-ipc/messages.h"
#include "drel-sync/ids.h"
#include "drel-utils/text.h"
#include "fuzz_input.h"
#include "sync/commands/args.h"

namespace {

namespace service = drel::sync_service;
using drel::ipc::CommandOp;
using drel::utils::json::Value;

enum class Kind {
  Flag,         // bool_arg
  Text,         // text_arg
  NonEmpty,     // non_empty_text_arg
  TextOrNull,   // a JSON string, or null to clear (the stored password)
  Passphrase,   // trimmed; null, absent or blank means none
  DeviceId,     // a non-empty text that must be a device id
  TrimmedName,  // a group name: trimmed, counted in characters
};

struct Arg {
  std::string_view name;
  Kind kind;
};

// What each handler reads from its args, by command.
std::span<const Arg> args_of(CommandOp op) {
  using enum Kind;
  static constexpr Arg kSyncNow[] = {{"auto", Flag}};
  static constexpr Arg kTestConnection[] = {{"password", Text}, {"create_base", Flag}};
  static constexpr Arg kImportKey[] = {{"key", Text}};
  static constexpr Arg kConfirm[] = {{"confirm", Flag}};
  static constexpr Arg kSetSecret[] = {{"password", TextOrNull}};
  static constexpr Arg kRemoveDevice[] = {{"confirm", Flag}, {"dev", NonEmpty}};
  static constexpr Arg kRenameDevice[] = {{"id", NonEmpty}};
  static constexpr Arg kGroupName[] = {{"name", TrimmedName}};
  static constexpr Arg kJoinGroup[] = {{"group", DeviceId}, {"mode", Text}};
  static constexpr Arg kClaimDevice[] = {{"dev", DeviceId}};
  static constexpr Arg kPurgeDevice[] = {{"device", NonEmpty}};
  static constexpr Arg kExportLink[] = {{"passphrase", Passphrase}};
  static constexpr Arg kLink[] = {{"link", Text}, {"passphrase", Passphrase}};
  static constexpr Arg kResolveConflict[] = {{"path", Text}, {"action", Text}};
  static constexpr Arg kLoginStart[] = {{"method", Text}, {"expect_account", NonEmpty}};
  static constexpr Arg kLoginCallback[] = {{"url", Text}};
  switch (op) {
    case CommandOp::SyncNow: return kSyncNow;
    case CommandOp::TestConnection: return kTestConnection;
    case CommandOp::ImportKey: return kImportKey;
    case CommandOp::ResetRemote:
    case CommandOp::ClearConfig: return kConfirm;
    case CommandOp::SetSecret: return kSetSecret;
    case CommandOp::RemoveDevice: return kRemoveDevice;
    case CommandOp::RenameDevice: return kRenameDevice;
    case CommandOp::SetGroupName:
    case CommandOp::LeaveGroup: return kGroupName;
    case CommandOp::JoinGroup: return kJoinGroup;
    case CommandOp::ClaimDevice: return kClaimDevice;
    case CommandOp::PurgeDevice: return kPurgeDevice;
    case CommandOp::ExportLink: return kExportLink;
    case CommandOp::ImportLink:
    case CommandOp::InspectLink: return kLink;
    case CommandOp::ResolveConflict: return kResolveConflict;
    case CommandOp::LoginStart: return kLoginStart;
    case CommandOp::LoginCallback: return kLoginCallback;
    default: return {};
  }
}

// A trimmed text is a whole part of the text, and still valid UTF-8.
void check_trimmed(std::string_view text) {
  const std::string_view trimmed = drel::utils::trim_unicode_whitespace(text);
  DREL_FUZZ_CHECK(trimmed.empty() || (trimmed.data() >= text.data() && trimmed.end() <= text.end()));
  DREL_FUZZ_CHECK(drel::utils::is_valid_utf8(trimmed));
}

void read_arg(const Value& args, const Arg& arg) {
  const Value& value = service::arg_value(args, arg.name);
  DREL_FUZZ_CHECK(args.is_object() || value.is_null());
  const bool flag = service::bool_arg(args, arg.name);
  DREL_FUZZ_CHECK(flag == (value.is_boolean() && value.get<bool>()));
  const std::optional<std::string> text = service::text_arg(args, arg.name);
  DREL_FUZZ_CHECK(text.has_value() == value.is_string());
  if (text) DREL_FUZZ_CHECK(*text == value.get_ref<const std::string&>() && drel::utils::is_valid_utf8(*text));
  const std::optional<std::string> non_empty = service::non_empty_text_arg(args, arg.name);
  DREL_FUZZ_CHECK(non_empty ? text == non_empty && !non_empty->empty() : !text || text->empty());
  switch (arg.kind) {
    case Kind::Passphrase:
    case Kind::TrimmedName:
      if (text) check_trimmed(*text);
      break;
    case Kind::DeviceId:
      if (non_empty && drel::sync::is_valid_device_id(*non_empty)) {
        DREL_FUZZ_CHECK(drel::utils::is_valid_utf8(*non_empty));
      }
      break;
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto op = static_cast<CommandOp>(data[0] % drel::ipc::kCommandOpCount);
  std::string body = R"({"type":"command","id":1,"op":")";
  body += drel::ipc::command_op_name(op);
  body += R"(","args":)";
  body += drel::fuzz::as_text(data + 1, size - 1);
  body += '}';
  auto message = drel::ipc::decode_to_sync(body);
  if (!message) return 0;
  const auto* command = message->get<drel::ipc::CommandMsg>();
  if (command == nullptr) return 0;
  for (const Arg& arg : args_of(command->op)) read_arg(command->args, arg);
  return 0;
}
