/*
 * Remembers what each group's work depended on and compares it with the present, so that work with
 * a known outcome can be skipped. The caller stores a record after doing the work and asks for it
 * the next time; a null or empty answer means the work must be done. Files are compared by stat
 * through FolderLooks and state texts by their prints through StateFileMemo. Quiet rebuilds and
 * row edits join in edits_since_quiet, which accepts the edits only if they lead from the quiet
 * texts to the present ones.
 */
#include "drel-sync/learn/group_inputs_memo.h"

#include <algorithm>
#include <utility>

namespace drel::sync {

const std::vector<std::string>* GroupInputsMemo::table_at_base(const std::string& group,
                                                               const std::filesystem::path& path,
                                                               const std::string& base, FolderLooks& looks,
                                                               StateFileMemo& prints) {
  auto found = table_at_base_.find(group);
  // The caller's base must match the recorded one as well as the file: an untouched table says
  // nothing about a base that has since moved on.
  if (found == table_at_base_.end() || found->second.base != prints.text_print(group, StateText::Base, base) ||
      !looks.unchanged(found->second.table, path)) {
    return nullptr;
  }
  ++reused_;
  // This points into the map, so it must not be used after the group's record is replaced or
  // forget is called.
  return &found->second.warnings;
}

void GroupInputsMemo::remember_table_at_base(const std::string& group, FileSight table, const std::string& base,
                                             std::vector<std::string> warnings, StateFileMemo& prints) {
  // A sight from a failed stat could never match later, so it is not stored; an earlier record of
  // the group stays.
  if (!table.known) return;
  table_at_base_[group] = TableAtBase{table, prints.text_print(group, StateText::Base, base), std::move(warnings)};
}

const LaneSight* GroupInputsMemo::lane(const std::string& group, const LaneInputs& inputs) const {
  auto found = lanes_.find(group);
  return found != lanes_.end() && found->second.inputs == inputs ? &found->second : nullptr;
}

const std::vector<std::string>* GroupInputsMemo::quiet_group(const std::string& group,
                                                             const std::filesystem::path& table,
                                                             const GroupState& stored, const LearnState& state,
                                                             std::uint64_t now_ms, FolderLooks& looks,
                                                             StateFileMemo& prints) {
  auto found = quiet_.find(group);
  if (found == quiet_.end()) return nullptr;
  const QuietGroup& quiet = found->second;
  // The table's stat comes last and is taken only when everything else matches.
  if (!quiet_inputs_unchanged(quiet, stored, state, now_ms, looks) ||
      quiet.contrib != prints.text_print(group, StateText::Contrib, stored.contrib) ||
      quiet.base != prints.text_print(group, StateText::Base, stored.base) || !looks.unchanged(quiet.table, table)) {
    return nullptr;
  }
  ++reused_;
  return &quiet.warnings;
}

bool GroupInputsMemo::quiet_inputs_unchanged(const QuietGroup& quiet, const GroupState& stored, const LearnState& state,
                                             std::uint64_t now_ms, FolderLooks& looks) {
  // The deadline itself is already too late: with until_ms 1000 the record holds at 999 and not at
  // 1000. The peers seen must match both in the group's entry and in the whole state.
  if (now_ms >= quiet.until_ms || quiet.group_seen != stored.peer_seen || quiet.peer_seen != state.peer_seen) {
    return false;
  }
  return std::ranges::all_of(quiet.mirror_folders, [&](const auto& folder) {
    // Folders are looked at once a step and shared between groups, so a change made later in the
    // same step shows only after new_step.
    return same_file(folder.second, looks.look_folder_once(folder.first));
  });
}

void GroupInputsMemo::remember_quiet_group(const std::string& group, QuietGroup quiet) {
  if (!quiet.table.known) return;
  for (const auto& [folder, sight] : quiet.mirror_folders) {
    // One folder with an unknown sight would make the whole record fail each comparison, so
    // nothing is stored and the count does not rise.
    if (!sight.known) return;
  }
  quiet_[group] = std::move(quiet);
  ++quiet_noted_;
}

const QuietGroup* GroupInputsMemo::quiet_record(const std::string& group) const {
  auto found = quiet_.find(group);
  return found == quiet_.end() ? nullptr : &found->second;
}

bool GroupInputsMemo::at_quiet_texts(const std::string& group, const TextPrint& contrib, const TextPrint& base) const {
  auto found = quiet_.find(group);
  // Compares the two texts only; the table, the folders and the deadline may have moved all the
  // same.
  return found != quiet_.end() && found->second.contrib == contrib && found->second.base == base;
}

std::optional<GroupInputsMemo::SinceQuiet> GroupInputsMemo::edits_since_quiet(const std::string& group,
                                                                              const GroupState& stored,
                                                                              const LearnState& state,
                                                                              std::uint64_t now_ms, FolderLooks& looks,
                                                                              StateFileMemo& prints) {
  auto quiet_found = quiet_.find(group);
  auto edits_found = edits_.find(group);
  // Both records are needed: the quiet one is the starting point and the edits are the way from
  // it.
  if (quiet_found == quiet_.end() || edits_found == edits_.end()) return std::nullopt;
  const QuietGroup& quiet = quiet_found->second;
  const RowEdits& edits = edits_found->second;
  // Warnings of the quiet rebuild (a peer's mirror unusable) make its inputs depend on more than rows.
  if (!quiet.warnings.empty() || edits.contrib_before != quiet.contrib || edits.base_before != quiet.base ||
      edits.seen != stored.peer_seen || !quiet_inputs_unchanged(quiet, stored, state, now_ms, looks) ||
      edits.contrib_after != prints.text_print(group, StateText::Contrib, stored.contrib) ||
      edits.base_after != prints.text_print(group, StateText::Base, stored.base)) {
    return std::nullopt;
  }
  // Both pointers refer to entries in the maps, so they must be used before either record of the
  // group is replaced or erased.
  return SinceQuiet{&edits, &quiet};
}

void GroupInputsMemo::forget() {
  // All four maps go together, since a record left behind could be matched against another
  // binding's group of the same name.
  table_at_base_.clear();
  lanes_.clear();
  quiet_.clear();
  edits_.clear();
}

}  // namespace drel::sync
