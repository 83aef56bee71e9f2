#pragma once
// What the learning rounds of this process found, kept in memory so that a round whose inputs
// have not moved skips work that could only give the same result again: reading and parsing a
// table that still holds its base text, settling the lane files of an unchanged contribution,
// reading and parsing a peer's mirror files that have not changed since they were read, and
// rebuilding a group whose table, contribution, peers' mirrors and removal deadlines are all as
// they were when the last rebuild changed nothing. Nothing of it is stored: a new process
// starts empty and does one full round.
//
// It remembers three things, each in its own part: what the folders showed (FolderLooks,
// StateFileMemo, LocalTablesSeen, MirrorsPruned, QuietRoundMemo), each group's inputs
// (GroupInputsMemo) and the parsed data kept for the next round (KeptMirrors, ParsedTexts).
// The words are explained in README.md beside this header.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drel-platform/clock.h"
#include "drel-platform/file_system.h"
#include "drel-platform/folder_changes.h"
#include "drel-sync/learn/contribution.h"
#include "drel-sync/learn/file_sight.h"
#include "drel-sync/learn/folder_looks.h"
#include "drel-sync/learn/group_inputs_memo.h"
#include "drel-sync/learn/group_records.h"
#include "drel-sync/learn/kept_mirrors.h"
#include "drel-sync/learn/learn_context.h"
#include "drel-sync/learn/learn_state.h"
#include "drel-sync/learn/local_tables_seen.h"
#include "drel-sync/learn/mirrors_pruned.h"
#include "drel-sync/learn/packed_contribution.h"
#include "drel-sync/learn/parsed_texts.h"
#include "drel-sync/learn/quiet_round_memo.h"
#include "drel-sync/learn/state_file_memo.h"
#include "drel-sync/learn/table_files.h"

namespace drel::sync {

// Composes the memo's parts under one binding (library, device and folders) and hands each part
// the looks and state prints it checks its records with.
class LearnMemo {
 public:
  // `changes`: what tells that the folders a quiet round read have not moved; none for the
  // system's own, made when first needed.
  explicit LearnMemo(platform::Clock& clock = platform::system_clock(),
                     platform::FileSystem& fs = platform::system_file_system(),
                     platform::FolderChanges* changes = nullptr)
      : looks_(clock, fs), quiet_round_(changes) {}

  // Called at the start of each step that uses the memo: forgets everything when the library,
  // device or folders differ from the last step's, and the stats taken in the last step.
  void begin(const LearnContext& context);

  // What the folders show now (FolderLooks).
  FileSight look(const std::filesystem::path& path) { return looks_.look(path); }
  FileSight look_folder_once(const std::filesystem::path& path) { return looks_.look_folder_once(path); }
  bool unchanged(const FileSight& before, const std::filesystem::path& path) { return looks_.unchanged(before, path); }

  // Each group's inputs (GroupInputsMemo). `base` is the group's base text in the caller's state.
  const std::vector<std::string>* table_at_base(const std::string& group, const std::filesystem::path& path,
                                                const std::string& base) {
    return groups_.table_at_base(group, path, base, looks_, state_file_);
  }
  void remember_table_at_base(const std::string& group, FileSight table, const std::string& base,
                              std::vector<std::string> warnings) {
    groups_.remember_table_at_base(group, table, base, std::move(warnings), state_file_);
  }
  const LaneSight* lane(const std::string& group, const LaneInputs& inputs) const {
    return groups_.lane(group, inputs);
  }
  void remember_lane(const std::string& group, LaneSight sight) { groups_.remember_lane(group, std::move(sight)); }
  const std::vector<std::string>* quiet_group(const std::string& group, const std::filesystem::path& table,
                                              const GroupState& stored, const LearnState& state, std::uint64_t now_ms) {
    return groups_.quiet_group(group, table, stored, state, now_ms, looks_, state_file_);
  }
  void remember_quiet_group(const std::string& group, QuietGroup quiet) {
    groups_.remember_quiet_group(group, std::move(quiet));
  }
  // Quiet records made, for telling whether a step's groups all rebuilt to no change.
  std::uint64_t quiet_groups_noted() const { return groups_.quiet_groups_noted(); }
  void forget_group(const std::string& group) { groups_.forget_group(group); }
  // Whether the group's texts are those its last quiet rebuild found, which a recording of row
  // edits then starts from.
  bool at_quiet_texts(const std::string& group, const TextPrint& contrib, const TextPrint& base) const {
    return groups_.at_quiet_texts(group, contrib, base);
  }
  void remember_row_edits(const std::string& group, RowEdits edits) {
    groups_.remember_row_edits(group, std::move(edits));
  }
  void forget_row_edits(const std::string& group) { groups_.forget_row_edits(group); }
  // The row edits recorded since the group's last quiet rebuild, when they are all that moved:
  // the stored texts are what the recording left, and the peers' mirrors, the removal deadline
  // and the warnings are as that rebuild left them. With it, that rebuild's record.
  using SinceQuiet = GroupInputsMemo::SinceQuiet;
  std::optional<SinceQuiet> edits_since_quiet(const std::string& group, const GroupState& stored,
                                              const LearnState& state, std::uint64_t now_ms) {
    return groups_.edits_since_quiet(group, stored, state, now_ms, looks_, state_file_);
  }
  // Rebuilds that merged only the edited rows, for the benchmarks and tests.
  std::uint64_t rows_merged() const { return groups_.rows_merged(); }
  void count_rows_merged() { groups_.count_rows_merged(); }

  // The peers' mirrors kept for the next round (KeptMirrors).
  std::expected<const PackedContribution*, std::string> mirror(const std::filesystem::path& learn_dir,
                                                               const std::string& device, std::uint64_t gen,
                                                               const std::string& group, LearnKind kind) {
    return mirrors_.mirror(learn_dir, device, gen, group, kind, looks_);
  }
  std::expected<std::optional<Contribution>, std::string> mirror_rows(const std::filesystem::path& learn_dir,
                                                                      const std::string& device, std::uint64_t gen,
                                                                      const std::string& group, LearnKind kind,
                                                                      const std::set<RowKey>& rows) {
    return mirrors_.mirror_rows(learn_dir, device, gen, group, kind, rows, looks_);
  }
  // A table edit was recorded for the group: the edits that follow usually come to the same
  // table, so its mirrors are kept for the next round.
  void group_edited(const std::string& group) { edited_.insert(group); }
  // Forgets the mirrors read of groups not edited since the last call, and those that neither the
  // state's peers nor a group's last merge name: a large mirror is held only while it is in use.
  // The contributions and tables kept of groups not edited go too.
  void keep_mirrors_of(const LearnState& state);
  // The same for one group's mirrors, once its rebuild is done with them.
  void keep_group_mirrors_of(const LearnState& state, const std::string& group) {
    mirrors_.keep_group_only(state, group, edited_);
  }

  // The group's own contribution and table as last parsed (ParsedTexts).
  LearnResult<const Contribution*> contribution(const std::string& group, LearnKind kind, const std::string& text) {
    return texts_.contribution(group, kind, text);
  }
  using Taken = ParsedTexts::Taken;
  LearnResult<Taken> take_contribution(const std::string& group, LearnKind kind, const std::string& text) {
    return texts_.take_contribution(group, kind, text);
  }
  void keep_contribution(const std::string& group, const std::string& formatted, Contribution contribution) {
    texts_.keep_contribution(group, formatted, std::move(contribution));
  }
  // A rebuild reading the bytes the recording before it read takes the rows from here.
  const LoadedTable* table(const std::string& group, std::string_view text) const { return texts_.table(group, text); }
  void keep_table(const std::string& group, LoadedTable table) { texts_.keep_table(group, std::move(table)); }
  void forget_table(const std::string& group) { texts_.forget_table(group); }

  // The learning state file and the prints of its texts (StateFileMemo). The caller holds the
  // state; the memo only knows whether it is current. state_current and state_saved also say
  // that the caller's state is the one in the file (state_current when true).
  bool state_current(const LearnContext& context);
  void state_saved(const LearnContext& context);
  void state_unknown() { state_file_.unknown(); }
  FileSight state_file_seen(const LearnContext& context) { return state_file_.seen(context, looks_); }
  TextPrint state_text_print(const std::string& group, StateText which, const std::string& text) {
    return state_file_.text_print(group, which, text);
  }
  void state_texts_moved() { state_file_.texts_moved(); }
  void state_texts_kept(const LearnContext& context);

  // The mirrors folder as the last pruning left it (MirrorsPruned).
  bool mirrors_pruned(const std::filesystem::path& peers, const std::set<std::pair<std::string, std::string>>& kept) {
    return pruned_.holds_only(peers, kept, looks_);
  }
  void remember_prune(std::set<std::pair<std::string, std::string>> kept,
                      std::vector<std::pair<std::filesystem::path, FileSight>> folders) {
    pruned_.remember(std::move(kept), std::move(folders));
  }

  // The user folder's learning tables (LocalTablesSeen).
  const std::vector<LearnGroup>& local_tables(const LearnContext& context) {
    return tables_seen_.local_tables(context, looks_);
  }
  bool table_present(const LearnGroup& group) { return tables_seen_.table_present(group, looks_); }

  // The round-level record (QuietRoundMemo).
  void start_round(const LearnContext& context, const LearnState& state) { quiet_round_.start(context, state, looks_); }
  void watch_round(const std::filesystem::path& folder) { quiet_round_.watch(folder, looks_); }
  bool round_quiet(const LearnContext& context, const LearnState& state, std::span<const std::string> keys,
                   const std::set<std::string>& skipped, const FileSight& state_file) {
    return quiet_round_.quiet(context, state, keys, skipped, state_file, looks_);
  }
  void remember_quiet_round(const LearnContext& context, const LearnState& state, std::vector<std::string> keys,
                            const std::vector<LearnGroup>& groups, std::uint64_t renew_at) {
    quiet_round_.remember(context, state, std::move(keys), groups, renew_at, looks_, groups_, pruned_);
  }
  void quiet_round_rewrote(const LearnContext& context, const LearnState& state) {
    quiet_round_.rewrote(context, state);
  }
  void forget_quiet_round() { quiet_round_.forget(); }

  // Work spared, for the benchmarks and tests: rounds skipped whole, groups whose reading or
  // rebuilding was skipped, mirror reads, and parses of a contribution or a table.
  std::uint64_t rounds_reused() const { return quiet_round_.reused(); }
  std::uint64_t reused() const { return groups_.reused(); }
  std::uint64_t mirrors_reused() const { return mirrors_.reused(); }
  std::uint64_t parses_reused() const { return texts_.reused(); }

 private:
  std::string bound_;  // the binding the parts' records belong to
  FolderLooks looks_;
  StateFileMemo state_file_;
  LocalTablesSeen tables_seen_;
  MirrorsPruned pruned_;
  QuietRoundMemo quiet_round_;
  GroupInputsMemo groups_;
  KeptMirrors mirrors_;
  ParsedTexts texts_;
  std::set<std::string> edited_;  // groups with a table edit recorded since the last keep_mirrors_of
};

}  // namespace drel::sync
