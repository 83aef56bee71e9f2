#pragma once
// What the learning memo records of one group's work: the inputs its lane files, its quiet
// rebuild and its recorded row edits depended on, with what that work gave.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "drel-sync/learn/contribution.h"
#include "drel-sync/learn/file_sight.h"
#include "drel-sync/learn/learn_kind.h"
#include "drel-sync/learn/learn_table.h"

namespace drel::sync {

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

}  // namespace drel::sync
