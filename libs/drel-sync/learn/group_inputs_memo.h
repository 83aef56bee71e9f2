#pragma once
// Each group's inputs as its last pieces of work found them: the table read at its base text,
// the lane files settled, the last rebuild that changed nothing and the row edits recorded since.
// A group whose inputs are all as recorded skips that work: it could only give the same result.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "drel-sync/learn/file_sight.h"
#include "drel-sync/learn/folder_looks.h"
#include "drel-sync/learn/group_records.h"
#include "drel-sync/learn/learn_state.h"
#include "drel-sync/learn/state_file_memo.h"

namespace drel::sync {

// Keeps per group what its table reading, lane files and quiet rebuild depended on, and says when
// those inputs are still the same. The state's texts are printed through `prints`.
class GroupInputsMemo {
 public:
  // The warnings reading the table gave when it held exactly `base`; none when that is not known.
  const std::vector<std::string>* table_at_base(const std::string& group, const std::filesystem::path& path,
                                                const std::string& base, FolderLooks& looks, StateFileMemo& prints);
  void remember_table_at_base(const std::string& group, FileSight table, const std::string& base,
                              std::vector<std::string> warnings, StateFileMemo& prints);

  const LaneSight* lane(const std::string& group, const LaneInputs& inputs) const;
  void remember_lane(const std::string& group, LaneSight sight) { lanes_[group] = std::move(sight); }

  // The warnings of the group's last rebuild when it would change nothing again. `stored` is the
  // group's entry in `state`, the caller's state, here and in edits_since_quiet.
  const std::vector<std::string>* quiet_group(const std::string& group, const std::filesystem::path& table,
                                              const GroupState& stored, const LearnState& state, std::uint64_t now_ms,
                                              FolderLooks& looks, StateFileMemo& prints);
  void remember_quiet_group(const std::string& group, QuietGroup quiet);
  // The group's quiet record, whatever moved since; null when there is none.
  const QuietGroup* quiet_record(const std::string& group) const;
  std::uint64_t quiet_groups_noted() const { return quiet_noted_; }
  void forget_group(const std::string& group) { quiet_.erase(group); }

  bool at_quiet_texts(const std::string& group, const TextPrint& contrib, const TextPrint& base) const;
  void remember_row_edits(const std::string& group, RowEdits edits) { edits_[group] = std::move(edits); }
  void forget_row_edits(const std::string& group) { edits_.erase(group); }
  // The row edits recorded since the group's last quiet rebuild, when they are all that moved,
  // with that rebuild's record.
  struct SinceQuiet {
    const RowEdits* edits;
    const QuietGroup* quiet;
  };
  std::optional<SinceQuiet> edits_since_quiet(const std::string& group, const GroupState& stored,
                                              const LearnState& state, std::uint64_t now_ms, FolderLooks& looks,
                                              StateFileMemo& prints);
  std::uint64_t rows_merged() const { return rows_merged_; }
  void count_rows_merged() { ++rows_merged_; }
  // Groups whose reading or rebuilding was skipped.
  std::uint64_t reused() const { return reused_; }

  // Another binding: the records belong to other files. The counts stay.
  void forget();

 private:
  struct TableAtBase {
    FileSight table;
    TextPrint base;
    std::vector<std::string> warnings;
  };
  std::map<std::string, TableAtBase> table_at_base_;
  std::map<std::string, LaneSight> lanes_;
  std::map<std::string, QuietGroup> quiet_;
  std::map<std::string, RowEdits> edits_;
  // The quiet record's own checks but the table's and the texts'.
  static bool quiet_inputs_unchanged(const QuietGroup& quiet, const GroupState& stored, const LearnState& state,
                                     std::uint64_t now_ms, FolderLooks& looks);
  std::uint64_t quiet_noted_ = 0;
  std::uint64_t reused_ = 0;
  std::uint64_t rows_merged_ = 0;
};

}  // namespace drel::sync
