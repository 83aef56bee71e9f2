#pragma once
// What the learning rounds of this process found, kept in memory so that a round whose inputs
// have not moved skips work that could only give the same result again: reading and parsing a
// table that still holds its base text, settling the lane files of an unchanged contribution,
// reading and parsing a peer's mirror files that have not changed since they were read, and
// rebuilding a group whose table, contribution, peers' mirrors and removal deadlines are all as
// they were when the last rebuild changed nothing. Nothing of it is stored: a new process
// starts empty and does one full round.
//
// A file counts as unchanged when a stat shows the stamp it had when it was read and its times
// lie a full tick before that read began; a state text when its size and SHA-256 are the same
// (a weaker hash could let two different texts pass for one and skip a rebuild that was due).
// The large texts of the learning state are hashed once per save of it: while the caller's state
// is still the one last noted and nothing changed it since, their prints are taken from then.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "drel-platform/clock.h"
#include "drel-platform/file_stamp.h"
#include "drel-platform/file_system.h"
#include "drel-platform/folder_changes.h"
#include "drel-sync/learn/contribution.h"
#include "drel-sync/learn/learn_context.h"
#include "drel-sync/learn/learn_state.h"
#include "drel-sync/learn/packed_contribution.h"
#include "drel-sync/learn/table_files.h"

namespace drel::sync {

// Enough of a text to tell that it has not changed since it was seen.
struct TextPrint {
  std::size_t size = 0;
  std::array<std::uint8_t, 32> digest{};
  bool operator==(const TextPrint&) const = default;
};

TextPrint text_print(std::string_view text);

// A file as one stat saw it (none when missing), and the wall clock just before.
struct FileSight {
  std::optional<platform::FileStamp> stamp;
  std::int64_t at_ns = 0;
  bool known = true;  // false when the stat failed for another reason than a missing file
};

// Whether `now` shows the file still as `before` saw it: the same stamp, with times settled
// before that sight (or missing both times).
bool same_file(const FileSight& before, const FileSight& now);

// What the lane files of one group depend on.
struct LaneInputs {
  TextPrint contrib;
  TextPrint last_base;
  std::uint64_t base_at = 0;
  bool switch_on = false;
  bool aged = false;  // the base is old enough to be renewed
  bool operator==(const LaneInputs&) const = default;
};

// The lane files a group gave for those inputs, as names and content hashes.
struct LaneSight {
  LaneInputs inputs;
  std::map<std::string, std::string> hashes;
  bool rebased = false;
};

// A group whose rebuild changed nothing, with everything that rebuild read.
struct QuietGroup {
  FileSight table;
  TextPrint contrib;
  TextPrint base;
  std::map<std::string, std::uint64_t> group_seen;  // the group's mirrors merged last
  std::map<std::string, std::uint64_t> peer_seen;   // the peers' current mirrors
  std::vector<std::pair<std::filesystem::path, FileSight>> mirror_folders;
  std::uint64_t until_ms = 0;  // the first own removal old enough to be forgotten
  std::vector<std::string> warnings;
};

// The rows a recording of local edits changed in a group, the group's texts before and after it,
// and the peers' entries of those rows as it read them: a rebuild that finds every other input
// as the group's last quiet rebuild left it merges these rows alone.
struct RowEdits {
  TextPrint contrib_before;
  TextPrint base_before;
  TextPrint contrib_after;
  TextPrint base_after;
  std::map<std::string, std::uint64_t> seen;  // the mirrors the peers' entries come from
  std::set<RowKey> rows;
  std::vector<Contribution> peers;  // only their entries of `rows`, in the order of `seen`
  // When the recording walked the table's text in row order and wrote the contribution's text
  // from its entries of `rows`: the table's rows there and those entries, which the texts after
  // it give back at `rows`.
  std::optional<TableRows> table_rows;
  std::optional<Contribution> own;
};

// A whole round that changed, published and warned of nothing, with what it read: the store's
// listing, the state as saved, and the sights of the folders and tables it looked into. A later
// round that finds every one of them the same, before any deadline it depends on, would change
// nothing either.
struct QuietRound {
  std::string binding;   // the library, device and folders
  std::string switches;  // the switches and access
  std::vector<std::string> keys;
  std::uint64_t state_saves = 0;  // of the state file, once the round had rewritten last_ok
  std::optional<platform::FileStamp> state_stamp;
  std::uint64_t last_ok = 0;
  std::uint64_t index_gen = 0;
  std::map<std::string, std::uint64_t> peer_seen;
  std::uint64_t now = 0;
  std::uint64_t renew_at = 0;  // seconds: the first moment a group's base is old enough to renew
  std::uint64_t until_ms = 0;  // the first own removal old enough to be forgotten
  std::vector<std::pair<std::filesystem::path, FileSight>> sights;
  // While the folder watch armed on the sights reports nothing, only these are looked at: the
  // tables (a write through a mapping is not reported) and the watched folders whose parent is
  // not watched (a folder above them renamed or replaced is not reported either).
  bool watched = false;
  std::vector<std::pair<std::filesystem::path, FileSight>> still_looked;
};

// The large texts of a group's learning state.
enum class StateText { Contrib, Base, LastBase };

class LearnMemo {
 public:
  // `changes`: what tells that the folders a quiet round read have not moved; none for the
  // system's own, made when first needed.
  explicit LearnMemo(platform::Clock& clock = platform::system_clock(),
                     platform::FileSystem& fs = platform::system_file_system(),
                     platform::FolderChanges* changes = nullptr);

  // Called at the start of each step that uses the memo: forgets everything when the library,
  // device or folders differ from the last step's, and the stats taken in the last step.
  void begin(const LearnContext& context);

  // The file now, as `remember_*` expect it: taken before the file is read.
  FileSight look(const std::filesystem::path& path);
  // The same folder's sight for the rest of the step.
  FileSight look_folder_once(const std::filesystem::path& path);
  // Whether the file still is what `before` saw.
  bool unchanged(const FileSight& before, const std::filesystem::path& path);

  // The warnings reading the table gave when it held exactly `base`; none when that is not known.
  // `base` is the group's base text in the caller's state (its print may be the one kept of it).
  const std::vector<std::string>* table_at_base(const std::string& group, const std::filesystem::path& path,
                                                const std::string& base);
  void remember_table_at_base(const std::string& group, FileSight table, const std::string& base,
                              std::vector<std::string> warnings);

  // The group's contribution in a peer's mirror, packed as read_packed_mirror gives it; read again
  // only when the mirror's files of the group are not as they were when last read. Null when the
  // mirror has none. It stays valid until the same mirror is read again or forgotten.
  std::expected<const PackedContribution*, std::string> mirror(const std::filesystem::path& learn_dir,
                                                               const std::string& device, std::uint64_t gen,
                                                               const std::string& group, LearnKind kind);
  // The group's entries of `rows` in a peer's mirror, as read_mirror_contributions gives them with
  // `rows`. A mirror file whose lines an earlier read checked and found laid out in row order is
  // searched for the rows instead of being walked line by line, while it stays as that read saw it.
  std::expected<std::optional<Contribution>, std::string> mirror_rows(const std::filesystem::path& learn_dir,
                                                                      const std::string& device, std::uint64_t gen,
                                                                      const std::string& group, LearnKind kind,
                                                                      const std::set<RowKey>& rows);
  // A table edit was recorded for the group: the edits that follow usually come to the same
  // table, so its mirrors are kept for the next round.
  void group_edited(const std::string& group) { edited_.insert(group); }
  // Forgets the mirrors read of groups not edited since the last call, and those that neither the
  // state's peers nor a group's last merge name: a large mirror is held only while it is in use.
  // The contributions and tables kept of groups not edited go too.
  void keep_mirrors_of(const LearnState& state);
  // The same for one group's mirrors, once its rebuild is done with them.
  void keep_group_mirrors_of(const LearnState& state, const std::string& group);

  // The contribution a text of the group's state holds (its own contribution), parsed once while
  // the text stays the same: every step of a round reads it, and a large one costs more to parse
  // than the step's own work. An empty text is the empty
  // contribution. The pointer stays valid until two other texts of the group were asked for.
  LearnResult<const Contribution*> contribution(const std::string& group, LearnKind kind, const std::string& text);
  // The same, handed over to be changed. `formatted`: the text is format_contribution of it.
  struct Taken {
    Contribution contribution;
    bool formatted = false;
  };
  LearnResult<Taken> take_contribution(const std::string& group, LearnKind kind, const std::string& text);
  // Gives back a contribution with format_contribution's text of it.
  void keep_contribution(const std::string& group, const std::string& formatted, Contribution contribution);

  // The group's table last read, when the file's text is still `text`: a rebuild reading the
  // bytes the recording before it read takes the rows from here instead of parsing them again.
  const LoadedTable* table(const std::string& group, std::string_view text) const;
  void keep_table(const std::string& group, LoadedTable table);
  void forget_table(const std::string& group) { tables_.erase(group); }

  const LaneSight* lane(const std::string& group, const LaneInputs& inputs) const;
  void remember_lane(const std::string& group, LaneSight sight);

  // The warnings of the group's last rebuild when it would change nothing again. `stored` is the
  // group's entry in `state`, the caller's state, here and in edits_since_quiet.
  const std::vector<std::string>* quiet_group(const std::string& group, const std::filesystem::path& table,
                                              const GroupState& stored, const LearnState& state, std::uint64_t now_ms);
  void remember_quiet_group(const std::string& group, QuietGroup quiet);
  // Quiet records made, for telling whether a step's groups all rebuilt to no change.
  std::uint64_t quiet_groups_noted() const { return quiet_noted_; }
  void forget_group(const std::string& group);

  // Whether the group's texts are those its last quiet rebuild found, which a recording of row
  // edits then starts from.
  bool at_quiet_texts(const std::string& group, const TextPrint& contrib, const TextPrint& base) const;
  void remember_row_edits(const std::string& group, RowEdits edits) { edits_[group] = std::move(edits); }
  void forget_row_edits(const std::string& group) { edits_.erase(group); }
  // The row edits recorded since the group's last quiet rebuild, when they are all that moved:
  // the stored texts are what the recording left, and the peers' mirrors, the removal deadline
  // and the warnings are as that rebuild left them. With it, that rebuild's record.
  struct SinceQuiet {
    const RowEdits* edits;
    const QuietGroup* quiet;
  };
  std::optional<SinceQuiet> edits_since_quiet(const std::string& group, const GroupState& stored,
                                              const LearnState& state, std::uint64_t now_ms);
  // Rebuilds that merged only the edited rows, for the benchmarks and tests.
  std::uint64_t rows_merged() const { return rows_merged_; }
  void count_rows_merged() { ++rows_merged_; }

  // The state saved last by this process, when no other save came after and the file is as
  // that save left it. The caller holds the state; the memo only knows whether it is current.
  // Both also say that the caller's state is the one in the file (state_current when true).
  bool state_current(const LearnContext& context);
  void state_saved(const LearnContext& context);
  void state_unknown() { state_save_ = std::nullopt; }
  // The state file as the state_current just before saw it, unless a save came since (then as
  // it left it). Only for a caller that has not read the file since that call.
  FileSight state_file_seen(const LearnContext& context);

  // The print of a text of the caller's state. While that state is the one last noted and the
  // caller has changed none of its texts since, the print taken of the same text then is used
  // instead of hashing it again.
  TextPrint state_text_print(const std::string& group, StateText which, const std::string& text);
  // The caller changed a text of its state without saving it: no print is taken on trust until
  // the next note.
  void state_texts_moved() { prints_trusted_ = false; }
  // The caller's only save since the last note rewrote last_ok alone: the texts are the same.
  void state_texts_kept(const LearnContext& context);

  // Whether the mirrors folder `peers` holds only the mirrors `kept` names (peer, generation): the
  // last listing of it found nothing else, with the same names, and no folder it listed has
  // changed since.
  bool mirrors_pruned(const std::filesystem::path& peers, const std::set<std::pair<std::string, std::string>>& kept);
  void remember_prune(std::set<std::pair<std::string, std::string>> kept,
                      std::vector<std::pair<std::filesystem::path, FileSight>> folders);

  // The learning tables of the user folder as list_local_learn_tables gives them, listed again
  // only when its "data" folder is not as the last listing saw it. Valid until the next call.
  const std::vector<LearnGroup>& local_tables(const LearnContext& context);
  // Whether the group's table is there, a file and not a folder: taken from the last look at it
  // while its folder shows the same settled sight as then (an entry made, removed or replaced
  // changes the folder's times). A link is looked at each time: its target may change alone.
  bool table_present(const LearnGroup& group);

  // The round-level record. A round starts watching right after the store's listing: the
  // sights of the folders whose entries it reads (the tables' and the mirrors'), taken before it
  // reads them.
  void start_round(const LearnContext& context, const LearnState& state);
  void watch_round(const std::filesystem::path& folder);
  // Whether the round now would be the quiet round remembered: everything it read the same and
  // no deadline passed. `state_file` is the state file as the round first saw it.
  bool round_quiet(const LearnContext& context, const LearnState& state, std::span<const std::string> keys,
                   const std::set<std::string>& skipped, const FileSight& state_file);
  // The round just ended was quiet: every group in `groups` skipped as quiet, no peer to fetch
  // or forget, last_ok alone rewritten. `renew_at` as in QuietRound.
  void remember_quiet_round(const LearnContext& context, const LearnState& state, std::vector<std::string> keys,
                            const std::vector<LearnGroup>& groups, std::uint64_t renew_at);
  // A quiet round skipped rewrote last_ok: the record follows the file.
  void quiet_round_rewrote(const LearnContext& context, const LearnState& state);
  void forget_quiet_round() {
    drop_quiet_round();
    watching_ = false;
  }
  // Rounds skipped whole, for the benchmarks and tests.
  std::uint64_t rounds_reused() const { return rounds_reused_; }

  // Groups whose reading or rebuilding was skipped, for the benchmarks and tests.
  std::uint64_t reused() const { return reused_; }
  // Mirror reads spared, likewise.
  std::uint64_t mirrors_reused() const { return mirrors_reused_; }
  // Parses of a contribution or a table spared, likewise.
  std::uint64_t parses_reused() const { return parses_reused_; }

 private:
  platform::Clock* clock_;
  platform::FileSystem* fs_;
  std::string bound_;  // the context the entries belong to
  struct TableAtBase {
    FileSight table;
    TextPrint base;
    std::vector<std::string> warnings;
  };
  std::map<std::string, TableAtBase> table_at_base_;
  std::map<std::string, LaneSight> lanes_;
  struct MirrorRead {
    FileSight base;
    FileSight delta;
    std::optional<PackedContribution> contribution;
  };
  // By device, generation and group.
  std::map<std::tuple<std::string, std::uint64_t, std::string>, MirrorRead> mirrors_;
  // Mirror files found laid out, by device, generation, group and file extension.
  struct LaidOutFile {
    FileSight sight;
    ContributionLayout layout;
  };
  std::map<std::tuple<std::string, std::uint64_t, std::string, std::string>, LaidOutFile> laid_out_;
  std::expected<std::optional<Contribution>, std::string> mirror_file_rows(const std::filesystem::path& mirror,
                                                                           const std::string& device, std::uint64_t gen,
                                                                           const std::string& group, LearnKind kind,
                                                                           const std::string& extension,
                                                                           const std::set<RowKey>& rows);
  std::optional<Contribution> search_laid_out(const std::filesystem::path& path, const LaidOutFile& file,
                                              LearnKind kind, const std::set<RowKey>& rows);
  std::set<std::string> edited_;
  bool mirror_kept(const LearnState& state, const std::string& device, std::uint64_t gen,
                   const std::string& group) const;
  std::map<std::string, QuietGroup> quiet_;
  std::map<std::string, RowEdits> edits_;
  // The quiet record's own checks but the table's and the texts'.
  bool quiet_inputs_unchanged(const QuietGroup& quiet, const GroupState& stored, const LearnState& state,
                              std::uint64_t now_ms);
  struct ParsedText {
    TextPrint print;
    Contribution contribution;
    bool formatted = false;
  };
  // Per group the texts asked for last, the latest at the back; a list, so pointers stay valid.
  std::map<std::string, std::list<ParsedText>> contributions_;
  LearnResult<std::list<ParsedText>::iterator> parsed(const std::string& group, LearnKind kind,
                                                      const std::string& text);
  std::map<std::string, LoadedTable> tables_;
  // By the path's text: comparing paths part by part costs more than the round's other work, and
  // a folder named two ways is only looked at twice. Found by a view of the text too.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, FileSight, TextHash, std::equal_to<>> folders_this_step_;
  FileSight look_text(const std::string& path);
  FileSight look_folder_text(std::string_view path);
  // The library, device and folders of a context as one text, and whether a text is the
  // context's (told without building it: asked several times a step).
  static std::string binding_text(const LearnContext& context);
  static bool binding_is(std::string_view binding, const LearnContext& context);
  // The user folder's "data", built once per user folder.
  std::filesystem::path data_folder_;
  std::string data_folder_of_;
  struct StateSave {
    std::uint64_t saves = 0;
    FileSight file;
  };
  std::optional<StateSave> state_save_;
  struct Pruned {
    std::set<std::pair<std::string, std::string>> kept;
    std::vector<std::pair<std::filesystem::path, FileSight>> folders;  // the mirrors folder first
  };
  std::optional<Pruned> pruned_;
  // The prints of the state's texts, with the file, its saves and its stamp they belong to.
  std::map<std::string, std::array<std::optional<TextPrint>, 3>> state_prints_;
  struct PrintsOf {
    std::string file;  // the path's text
    std::uint64_t saves = 0;
    FileSight sight;
  };
  std::optional<PrintsOf> prints_of_;
  bool prints_trusted_ = false;
  PrintsOf state_file_now(const LearnContext& context);
  // The state file as last seen. A stat is spared only where the caller's state cannot differ
  // from the file as the sight shows it: right after a save of it by this process (the stamp
  // that save left), or right after state_current looked (Last). Without a save since, a state
  // the caller may have loaded is seen anew: the file may have been rewritten by then.
  // `vouched`: the sight stands for the caller's state (the stamp this process's save left, a
  // note of the state, or a state_current that found the file as saved); while no state was
  // saved or loaded since, a later note of the same state takes it without a stat. Taking it
  // again is never less safe than a new look: a file changed since then is caught by the next
  // state_current instead of being taken for the caller's state.
  struct StateSeen {
    std::string file;  // the path's text
    std::uint64_t saves = 0;
    FileSight sight;
    bool vouched = false;
    std::uint64_t loads = 0;
  };
  std::optional<StateSeen> state_seen_;
  enum class StateLook { Fresh, Written, Last };
  FileSight state_file_sight(const std::filesystem::path& file, StateLook how);
  std::uint64_t quiet_noted_ = 0;
  void note_prints_for(PrintsOf now);
  struct TablesListed {
    std::string switches;
    FileSight data;
    std::vector<LearnGroup> groups;
  };
  std::optional<TablesListed> tables_listed_;
  std::vector<LearnGroup> tables_unkept_;  // a listing that cannot be kept, until the next
  struct TablePresence {
    FileSight folder;
    bool present = false;
  };
  std::unordered_map<std::string, TablePresence> presence_;  // by the table's path
  std::optional<QuietRound> quiet_round_;
  std::unique_ptr<platform::FolderChanges> own_changes_;
  platform::FolderChanges* changes_ = nullptr;
  // The record and the watch armed for it go together.
  void drop_quiet_round();
  // Arms the watch on the record's sights and checks them once more, after arming: a change
  // before is seen here, one after in the watch.
  void watch_quiet_round(QuietRound& quiet, const std::vector<std::filesystem::path>& tables);
  bool watching_ = false;
  std::vector<std::pair<std::filesystem::path, FileSight>> round_sights_;
  std::uint64_t rounds_reused_ = 0;
  std::uint64_t reused_ = 0;
  std::uint64_t mirrors_reused_ = 0;
  std::uint64_t rows_merged_ = 0;
  mutable std::uint64_t parses_reused_ = 0;
};

}  // namespace drel::sync
