#pragma once
// The messages on the core link: `ToSync` from the core, `FromSync` to it, the 26 command
// names and the status record. Bodies are decoded strictly (one undecodable frame ends the
// link) and encoded compactly with every record's keys in their fixed order.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "drel-platform/secret_buffer.h"
#include "drel-sync-ipc/settings.h"
#include "drel-utils/json.h"

namespace drel::ipc {

enum class CommandOp : std::uint8_t {
  SyncNow,
  TestConnection,
  CreateKey,
  ImportKey,
  ExportKey,
  ResetRemote,
  SetSecret,
  ConfirmMassDelete,
  ListDevices,
  RemoveDevice,
  RenameDevice,
  SetGroupName,
  JoinGroup,
  LeaveGroup,
  ClaimDevice,
  ConfirmIdentity,
  PurgeDevice,
  RefreshUsage,
  ExportLink,
  ImportLink,
  InspectLink,
  ClearConfig,
  ResolveConflict,
  LoginStart,
  LoginCallback,
  LoginCancel,
};

inline constexpr std::size_t kCommandOpCount = 26;
constexpr std::size_t command_op_index(CommandOp op) { return static_cast<std::size_t>(op); }
static_assert(kCommandOpCount == command_op_index(CommandOp::LoginCancel) + 1);

// True when row i of a table keyed by op is the row of op i, so a table indexed by the op can
// be checked at compile time instead of being kept in order by hand.
template <typename Row, std::size_t N>
constexpr bool rows_in_op_order(const std::array<Row, N>& rows) {
  if (N != kCommandOpCount) return false;
  for (std::size_t i = 0; i < N; ++i) {
    if (command_op_index(rows[i].op) != i) return false;
  }
  return true;
}

// Each op's name in the "command" frame.
struct CommandOpName {
  CommandOp op;
  std::string_view name;
};

inline constexpr std::array<CommandOpName, kCommandOpCount> kCommandOpTable = {{
    {CommandOp::SyncNow, "sync_now"},
    {CommandOp::TestConnection, "test_connection"},
    {CommandOp::CreateKey, "create_key"},
    {CommandOp::ImportKey, "import_key"},
    {CommandOp::ExportKey, "export_key"},
    {CommandOp::ResetRemote, "reset_remote"},
    {CommandOp::SetSecret, "set_secret"},
    {CommandOp::ConfirmMassDelete, "confirm_mass_delete"},
    {CommandOp::ListDevices, "list_devices"},
    {CommandOp::RemoveDevice, "remove_device"},
    {CommandOp::RenameDevice, "rename_device"},
    {CommandOp::SetGroupName, "set_group_name"},
    {CommandOp::JoinGroup, "join_group"},
    {CommandOp::LeaveGroup, "leave_group"},
    {CommandOp::ClaimDevice, "claim_device"},
    {CommandOp::ConfirmIdentity, "confirm_identity"},
    {CommandOp::PurgeDevice, "purge_device"},
    {CommandOp::RefreshUsage, "refresh_usage"},
    {CommandOp::ExportLink, "export_link"},
    {CommandOp::ImportLink, "import_link"},
    {CommandOp::InspectLink, "inspect_link"},
    {CommandOp::ClearConfig, "clear_config"},
    {CommandOp::ResolveConflict, "resolve_conflict"},
    {CommandOp::LoginStart, "login_start"},
    {CommandOp::LoginCallback, "login_callback"},
    {CommandOp::LoginCancel, "login_cancel"},
}};
static_assert(rows_in_op_order(kCommandOpTable));

// The names alone, in the order of the ops.
inline constexpr std::array<std::string_view, kCommandOpCount> kCommandOpNames = [] {
  std::array<std::string_view, kCommandOpCount> names{};
  for (std::size_t i = 0; i < kCommandOpCount; ++i) names[i] = kCommandOpTable[i].name;
  return names;
}();

std::string_view command_op_name(CommandOp op);
// Exact, byte for byte.
std::optional<CommandOp> command_op_from_name(std::string_view name);

// ---- from the core ----

struct HelloMsg {
  std::string suffix;
  std::string userdata_dir;
  std::string state_dir;
  SyncSettings settings;
  bool portable = false;
};

struct SettingsMsg {
  SyncSettings settings;
};

struct CommandMsg {
  std::uint64_t id = 0;
  CommandOp op = CommandOp::SyncNow;
  utils::json::Value args;  // null when absent; its texts are wiped when they go (a key, a link)

  CommandMsg() = default;
  CommandMsg(std::uint64_t id, CommandOp op, utils::json::Value args) : id(id), op(op), args(std::move(args)) {}
  CommandMsg(const CommandMsg&) = default;
  CommandMsg(CommandMsg&&) noexcept = default;
  CommandMsg& operator=(const CommandMsg& other);
  CommandMsg& operator=(CommandMsg&& other) noexcept;
  ~CommandMsg();
};

struct ReplyMsg {
  std::uint64_t id = 0;
  std::optional<utils::json::Value> result;  // null counts as absent
  std::optional<std::string> error;
};

struct ShutdownMsg {};

struct ToSync {
  std::variant<HelloMsg, SettingsMsg, CommandMsg, ReplyMsg, ShutdownMsg> body;

  template <class T>
  const T* get() const {
    return std::get_if<T>(&body);
  }
};

// ---- status ----

struct LastRound {
  bool ok = false;
  std::uint32_t downloaded = 0;
  std::uint32_t uploaded = 0;
  std::uint32_t conflicts = 0;
  std::optional<std::string> error;
  bool forced = false;
  bool operator==(const LastRound&) const = default;
};

struct OfficialStatus {
  std::string account;
  std::uint64_t used = 0;
  std::uint64_t quota = 0;
  std::string state;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> purge_at;
  std::string manage_url;
  std::int64_t checked_at = 0;
  bool operator==(const OfficialStatus&) const = default;
};

struct LoginStatus {
  std::uint64_t id = 0;
  std::string state;
  std::string method;
  std::string url;
  std::string user_code;
  std::string verification_uri;
  std::int64_t expires_at = 0;
  std::string account_id;
  std::string account;
  std::string error;
  bool operator==(const LoginStatus&) const = default;
};

struct SyncStatus {
  std::string phase;
  std::optional<std::int64_t> last_ok;
  std::optional<std::string> last_error;
  std::uint32_t pending = 0;
  std::uint32_t local_changes = 0;
  std::uint32_t conflicts = 0;
  std::vector<std::string> conflict_paths;
  bool has_secret = false;
  bool joined = false;
  std::string device;
  std::string device_name;
  std::string same_id_default;
  std::string group;
  std::string group_name;
  bool needs_identity = false;
  std::uint64_t round = 0;
  std::optional<LastRound> last_round;
  std::vector<std::string> removed_with_data;
  // The usage report as its own encoder writes it (kept whole, compared whole).
  std::optional<utils::json::OrderedValue> usage;
  bool usage_busy = false;
  std::optional<std::string> usage_error;
  std::optional<OfficialStatus> official;
  std::optional<LoginStatus> login;
  std::optional<std::string> update_notice;
  bool operator==(const SyncStatus&) const = default;
};

// ---- to the core ----

struct StatusMsg {
  SyncStatus status;
};

struct RequestMsg {
  std::uint64_t id = 0;
  std::string method;
  utils::json::Value params;  // null when the caller gave nothing
};

struct CommandReplyMsg {
  std::uint64_t id = 0;
  std::optional<utils::json::Value> result;
  std::optional<std::string> error;
  // The result carries a key text or a configuration link: it is written to the core from
  // buffers that are wiped, and its texts are wiped when the reply goes.
  bool holds_secret = false;

  CommandReplyMsg() = default;
  CommandReplyMsg(std::uint64_t id, std::optional<utils::json::Value> result, std::optional<std::string> error,
                  bool holds_secret = false)
      : id(id), result(std::move(result)), error(std::move(error)), holds_secret(holds_secret) {}
  CommandReplyMsg(const CommandReplyMsg&) = default;
  CommandReplyMsg(CommandReplyMsg&&) noexcept = default;
  CommandReplyMsg& operator=(const CommandReplyMsg& other);
  CommandReplyMsg& operator=(CommandReplyMsg&& other) noexcept;
  ~CommandReplyMsg();
};

struct FromSync {
  std::variant<StatusMsg, RequestMsg, CommandReplyMsg> body;
};

// A refused body: the reader's message, with the line and column where the JSON parser
// stopped when it was a syntax problem. Never quotes the input.
std::expected<ToSync, std::string> decode_to_sync(std::string_view body);

// Compact JSON, "type" first, every record's keys in their order, generic values with
// their keys in byte order.
std::string encode_from_sync(const FromSync& message);

// A reply's body as encode_from_sync writes it, appended to `out`: a buffer that wipes every
// block it gives up, for a reply that holds a secret.
void append_reply(platform::SecretText& out, const CommandReplyMsg& reply);

utils::json::OrderedValue status_to_json(const SyncStatus& status);

}  // namespace drel::ipc
