/*
 * Asks the core which files are open, and brackets the rewriting of tables between a begin and an
 * end request. Groups are first filtered by query_edit_sessions, then begin_table_edits asks
 * consent for each, and the paths it returns go to end_table_edits once the work is over. No state
 * is kept here, so the caller must carry those paths from begin to end or sessions stay open.
 */
#include "drel-sync/learn/edit_sessions.h"

#include <optional>

#include "drel-sync/learn/texts.h"
#include "drel-utils/fill.h"
#include "drel-utils/log.h"

namespace drel::sync {
namespace {

namespace json = utils::json;

std::optional<std::string> table_path_of(const LearnGroup& group) {
  auto table = group_table_file(group.name);
  if (!table) return std::nullopt;
  return table->relative_path;
}

// Built as an object outright: a braced list is first taken for an array, then looked over.
json::Value path_params(const std::string& path) {
  json::Value params = json::Value::object();
  params["path"] = path;
  return params;
}

}  // namespace

std::expected<std::set<std::string>, std::string> files_being_edited(LearnCoreRequests& core) {
  auto reply = core.request("data.editSessions", json::Value::object());
  if (!reply) return std::unexpected(utils::fill(learn_text::kEditSessionsFailed, reply.error().text));
  std::set<std::string> open;
  // A reply of another shape counts as no open files rather than a failure, and malformed entries
  // are passed over one by one.
  if (!reply->is_array()) return open;
  for (const auto& session : *reply) {
    if (!session.is_object()) continue;
    auto file = session.find("file");
    if (file != session.end() && file->is_string()) open.insert(file->get<std::string>());
  }
  return open;
}

std::expected<void, CoreFailure> begin_edit(LearnCoreRequests& core, const std::string& path) {
  auto reply = core.request("data.beginEdit", path_params(path));
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

std::expected<void, CoreFailure> end_edit(LearnCoreRequests& core, const std::string& path) {
  // The first failure is dropped: only the second attempt's outcome reaches the caller.
  if (core.request("data.endEdit", path_params(path))) return {};
  auto again = core.request("data.endEdit", path_params(path));
  if (!again) return std::unexpected(std::move(again.error()));
  return {};
}

std::expected<std::vector<LearnGroup>, std::string> query_edit_sessions(LearnCoreRequests& core,
                                                                        std::vector<LearnGroup> groups) {
  // With no groups the core is not asked, so its failure cannot fail an empty round.
  if (groups.empty()) return groups;
  auto open = files_being_edited(core);
  if (!open) return std::unexpected(std::move(open.error()));
  std::vector<LearnGroup> kept;
  for (auto& group : groups) {
    auto path = table_path_of(group);
    // A group without a table path has nothing to compare and is kept; begin_table_edits drops it
    // later without adding it to `skipped`.
    if (path && open->contains(*path)) {
      utils::log_sync(utils::fill(learn_text::kTableBeingEdited, group.name));
      continue;
    }
    kept.push_back(std::move(group));
  }
  return kept;
}

BegunEdits begin_table_edits(LearnCoreRequests& core, std::vector<LearnGroup> groups, std::set<std::string>& skipped) {
  BegunEdits begun;
  for (auto& group : groups) {
    auto path = table_path_of(group);
    if (!path) continue;
    auto started = begin_edit(core, *path);
    if (started) {
      // The group is moved only after consent, because the refusal branch below still needs its
      // name.
      begun.groups.push_back(std::move(group));
      begun.paths.push_back(std::move(*path));
      continue;
    }
    utils::log_sync(utils::fill(learn_text::kBeginEditRefused, *path, started.error().text));
    skipped.insert(group.name);
    // Here a path is added without its group, so `paths` can be longer than `groups` and the two
    // must not be paired by index.
    if (started.error().may_have_taken_effect) begun.paths.push_back(*path);
  }
  return begun;
}

std::vector<std::string> end_table_edits(LearnCoreRequests& core, const std::vector<std::string>& paths) {
  std::vector<std::string> failures;
  // One failure does not stop the loop, so the remaining sessions still get their end request.
  for (const auto& path : paths) {
    auto ended = end_edit(core, path);
    if (!ended) failures.push_back(utils::fill(learn_text::kEndEditFailed, path, ended.error().text));
  }
  return failures;
}

}  // namespace drel::sync
