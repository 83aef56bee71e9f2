/*
 * Puts edit sessions around a batch's core-managed files in two passes: one query looks for busy
 * keys, and only when there are none are sessions begun key by key. `begun` links the two
 * functions, since the refusal path here ends sessions through the same call a caller uses after
 * its batch.
 */
#include "sync/local/edit_sessions.h"

#include "drel-sync/learn/edit_sessions.h"
#include "drel-utils/fill.h"
#include "drel-utils/log.h"
#include "sync/core/linked_learn_core.h"
#include "sync/local/texts.h"

namespace drel::sync_service {
namespace {

// Items "a" and "b" give "a、b"; no items give an empty string.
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
  LinkedLearnCore requests(core);
  auto editing = sync::files_being_edited(requests);
  if (!editing) return std::unexpected(std::move(editing.error()));
  std::vector<std::string> busy;
  // Collects all busy keys before failing, so one error names them together while no session is
  // open yet.
  for (const std::string& key : keys) {
    if (editing->contains(key)) busy.push_back(key);
  }
  if (!busy.empty()) {
    return std::unexpected(sync::LocalError::retry_later(utils::fill(local_text::kBeingEdited, joined(busy))));
  }
  for (const std::string& key : keys) {
    auto started = sync::begin_edit(requests, key);
    if (started) {
      // Appends, so `begun` must come in empty: a later refusal ends everything in it.
      begun.push_back(key);
      continue;
    }
    // A timed-out begin may still have reached the core: end it like a begun one.
    if (started.error().may_have_taken_effect) begun.push_back(key);
    end_edit_sessions(core, begun);
    begun.clear();
    return std::unexpected(utils::fill(local_text::kBeginEditRefused, key, started.error().text));
  }
  return {};
}

void end_edit_sessions(CoreLink& core, const std::vector<std::string>& begun) {
  LinkedLearnCore requests(core);
  for (const std::string& key : begun) {
    auto ended = sync::end_edit(requests, key);
    // One failure does not stop the loop; the remaining sessions still get their end request.
    if (!ended) utils::log_sync(utils::fill(local_text::kLogEndEditFailed, key, ended.error().text));
  }
}

}  // namespace drel::sync_service
