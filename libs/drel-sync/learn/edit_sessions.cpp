#include "drel-sync/learn/edit_sessions.h"

#include <algorithm>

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

std::expected<std::vector<LearnGroup>, std::string> query_edit_sessions(LearnCoreRequests& core,
                                                                        std::vector<LearnGroup> groups) {
  if (groups.empty()) return groups;
  auto reply = core.request("data.editSessions", json::Value::object());
  if (!reply) return std::unexpected(utils::fill(learn_text::kEditSessionsFailed, reply.error().text));
  std::vector<std::string> open;
  if (reply->is_array()) {
    for (const auto& session : *reply) {
      if (!session.is_object()) continue;
      auto file = session.find("file");
      if (file != session.end() && file->is_string()) open.push_back(file->get<std::string>());
    }
  }
  std::vector<LearnGroup> kept;
  for (auto& group : groups) {
    auto path = table_path_of(group);
    if (path && std::ranges::find(open, *path) != open.end()) {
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
    auto reply = core.request("data.beginEdit", path_params(*path));
    if (reply) {
      begun.groups.push_back(std::move(group));
      begun.paths.push_back(std::move(*path));
      continue;
    }
    utils::log_sync(utils::fill(learn_text::kBeginEditRefused, *path, reply.error().text));
    skipped.insert(group.name);
    if (reply.error().may_have_taken_effect) begun.paths.push_back(*path);
  }
  return begun;
}

std::vector<std::string> end_table_edits(LearnCoreRequests& core, const std::vector<std::string>& paths) {
  std::vector<std::string> failures;
  for (const auto& path : paths) {
    if (core.request("data.endEdit", path_params(path))) continue;
    auto again = core.request("data.endEdit", path_params(path));
    if (!again) failures.push_back(utils::fill(learn_text::kEndEditFailed, path, again.error().text));
  }
  return failures;
}

}  // namespace drel::sync
