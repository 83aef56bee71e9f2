#include "sync/local/edit_sessions.h"

#include <set>

#include "drel-utils/fill.h"
#include "drel-utils/log.h"
#include "sync/local/texts.h"

namespace drel::sync_service {
namespace {

utils::json::Value path_params(const std::string& key) { return utils::json::Value{{"path", key}}; }

std::set<std::string> files_being_edited(const utils::json::Value& reply) {
  std::set<std::string> files;
  if (!reply.is_array()) return files;
  for (const auto& element : reply) {
    if (!element.is_object()) continue;
    auto file = element.find("file");
    if (file != element.end() && file->is_string()) files.insert(file->get<std::string>());
  }
  return files;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += "、";
    out += item;
  }
  return out;
}

}  // namespace

sync::LocalResult<void> begin_edit_sessions(CoreLink& core, const std::vector<std::string>& keys,
                                            std::vector<std::string>& begun) {
  auto sessions = core.core_request("data.editSessions", utils::json::Value::object());
  if (!sessions) return std::unexpected(utils::fill(local_text::kEditSessionsFailed, log_text(sessions.error())));
  std::set<std::string> editing = files_being_edited(*sessions);
  std::vector<std::string> busy;
  for (const std::string& key : keys) {
    if (editing.contains(key)) busy.push_back(key);
  }
  if (!busy.empty()) {
    return std::unexpected(sync::LocalError::retry_later(utils::fill(local_text::kBeingEdited, joined(busy))));
  }
  for (const std::string& key : keys) {
    auto reply = core.core_request("data.beginEdit", path_params(key));
    if (reply) {
      begun.push_back(key);
      continue;
    }
    // A timed-out begin may still have reached the core: end it like a begun one.
    if (reply.error().may_have_taken_effect()) begun.push_back(key);
    end_edit_sessions(core, begun);
    begun.clear();
    return std::unexpected(utils::fill(local_text::kBeginEditRefused, key, log_text(reply.error())));
  }
  return {};
}

void end_edit_sessions(CoreLink& core, const std::vector<std::string>& begun) {
  for (const std::string& key : begun) {
    auto reply = core.core_request("data.endEdit", path_params(key));
    if (!reply) reply = core.core_request("data.endEdit", path_params(key));
    if (!reply) utils::log_sync(utils::fill(local_text::kLogEndEditFailed, key, log_text(reply.error())));
  }
}

}  // namespace drel::sync_service
