/*
 * Settles one conflict copy, either by writing its bytes over the file it came from or by leaving
 * that file alone, and then deletes the copy. The arguments are checked first, then the path is
 * looked up in a new listing, and only after that are files touched. An overwrite has to succeed
 * before the copy is deleted, so a failed one leaves the copy for another try. On success the
 * runner's list of copies is renewed, a scan for changes is started and the status is published.
 */
#include "sync/commands/conflict_commands.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "drel-platform/file_system.h"
#include "drel-sync/engine/conflict_names.h"
#include "drel-utils/fill.h"
#include "sync/commands/args.h"
#include "sync/commands/texts.h"
#include "sync/local/user_file.h"
#include "sync/local/user_folder_store.h"
#include "sync/runner/local_changes.h"
#include "sync/runner/runner.h"
#include "sync/runner/status.h"

namespace drel::sync_service {
namespace {

using utils::json::Value;

// The copy's bytes, read without following a link anywhere below the user folder.
std::expected<utils::Bytes, std::string> read_copy(const std::filesystem::path& root, const std::string& path) {
  platform::FileSystem& fs = platform::system_file_system();
  auto opened = open_user_file(fs, root, path);
  if (!opened) return std::unexpected(opened.error().text());
  // Opening can succeed with nothing in hand. The caller needs a failure text, so this case takes
  // the system's wording for ENOENT.
  if (!*opened) return std::unexpected(platform::SysError{ENOENT}.text());
  auto bytes = read_whole((*opened)->fd.get(), (*opened)->size);
  if (!bytes) return std::unexpected(bytes.error().text());
  return std::move(*bytes);
}

}  // namespace

std::string overwrite_failed_text(const sync::LocalError& error) {
  return utils::fill(command_text::kConflictWriteFailed, error.text);
}

CommandResult handle_resolve_conflict(Runner& runner, const Value& args) {
  // Arguments that are no object and a missing path end in the same reply.
  auto path = args.is_object() ? text_arg(args, "path") : std::nullopt;
  if (!path) return fail(command_text::kMissingConflictPath);
  auto action = text_arg(args, "action");
  // An absent action is an empty optional, which equals neither literal, so it is refused as
  // unknown below.
  const bool use_copy = action == "use_copy";
  if (!use_copy && action != "keep_current") return fail(command_text::kUnknownConflictAction);

  // Fresh bookkeeping: this store lives for the command only.
  UserFolderStore store(UserFolderStoreParts{
      .root = runner.config.user_dir,
      .excluded = {},
      .core = runner.config.core,
      .written_hashes = std::make_shared<WrittenHashes>(),
      .cancel = runner.cancel,
  });
  // Only a listed copy is touched: any other path (outside the folder, the source file
  // itself, a copy removed meanwhile) is refused before anything is read or written.
  const std::vector<std::string> copies = store.list_conflict_copies();
  if (std::ranges::find(copies, *path) == copies.end()) return fail(command_text::kConflictGone);

  const std::filesystem::path root = runner.config.user_dir;
  if (use_copy) {
    // The source name is worked out from the copy's: notes.conflict-pc-2024-03-05.txt leads to
    // notes.txt. A listed name such as notes.conflict-pc.txt leads nowhere, so that copy can be
    // dropped but not used.
    auto source = sync::conflict_original_name(*path);
    if (!source) return fail(command_text::kConflictSourceUnknown);
    auto bytes = read_copy(root, *path);
    if (!bytes) return fail_with(command_text::kConflictReadFailed, bytes.error());
    std::vector<sync::FileWrite> writes{sync::FileWrite{*source, std::move(*bytes)}};
    if (auto applied = store.apply_changes(writes, {}, {}); !applied)
      return fail(overwrite_failed_text(applied.error()));
    // Only the overwrite asks for a round, and only in realtime mode. The scan further down is
    // started for both actions and in any mode.
    if (runner.settings.mode == ipc::SyncMode::Realtime) {
      want_round_after_change(runner);
    }
  }

  std::error_code error;
  std::filesystem::remove(root / *path, error);  // the entry itself, a link never followed
  // A copy that is already gone is the wanted result and not a failure.
  if (error && error != std::errc::no_such_file_or_directory) {
    return fail_with(command_text::kConflictDeleteFailed, error.message());
  }

  // The folder is listed again instead of taking one path off the old list, so copies that came or
  // went meanwhile are counted correctly in the reply.
  runner.conflict_paths = store.list_conflict_copies();
  start_dirty_scan(runner);
  publish_status(runner);
  Value result = ok();
  result["conflicts"] = runner.conflict_paths.size();
  return result;
}

}  // namespace drel::sync_service
