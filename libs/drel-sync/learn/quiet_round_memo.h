#pragma once
// A whole learning round that changed, published and warned of nothing, with what it read: a
// later round that finds every input the same, before any deadline it depends on, would change
// nothing either and is skipped whole.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "drel-platform/file_stamp.h"
#include "drel-platform/folder_changes.h"
#include "drel-sync/learn/file_sight.h"
#include "drel-sync/learn/folder_looks.h"
#include "drel-sync/learn/group_inputs_memo.h"
#include "drel-sync/learn/learn_context.h"
#include "drel-sync/learn/learn_state.h"
#include "drel-sync/learn/mirrors_pruned.h"
#include "drel-sync/learn/table_files.h"

namespace drel::sync {

// A whole round that changed, published and warned of nothing, with what it read: the store's
// listing, the state as saved, and the sights of the folders and tables it looked into.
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

// Records the folders a round looks into and, once it ends quiet, the round; says whether the
// next round would be that quiet round again.
class QuietRoundMemo {
 public:
  // `changes`: what tells that the folders a quiet round read have not moved; none for the
  // system's own, made when first needed.
  explicit QuietRoundMemo(platform::FolderChanges* changes) : changes_(changes) {}

  // A round starts watching right after the store's listing: the sights of the folders whose
  // entries it reads (the tables' and the mirrors'), taken before it reads them.
  void start(const LearnContext& context, const LearnState& state, FolderLooks& looks);
  void watch(const std::filesystem::path& folder, FolderLooks& looks);
  // Whether the round now would be the quiet round remembered: everything it read the same and
  // no deadline passed. `state_file` is the state file as the round first saw it.
  bool quiet(const LearnContext& context, const LearnState& state, std::span<const std::string> keys,
             const std::set<std::string>& skipped, const FileSight& state_file, FolderLooks& looks);
  // The round just ended was quiet: every group in `groups` skipped as quiet (their records in
  // `groups_memo`), no peer to fetch or forget, last_ok alone rewritten, the mirrors pruned as
  // `pruned` remembers. `renew_at` as in QuietRound.
  void remember(const LearnContext& context, const LearnState& state, std::vector<std::string> keys,
                const std::vector<LearnGroup>& groups, std::uint64_t renew_at, FolderLooks& looks,
                const GroupInputsMemo& groups_memo, const MirrorsPruned& pruned);
  // A quiet round skipped rewrote last_ok: the record follows the file.
  void rewrote(const LearnContext& context, const LearnState& state);
  void forget() {
    drop_quiet_round();
    watching_ = false;
  }
  // Rounds skipped whole.
  std::uint64_t reused() const { return rounds_reused_; }

 private:
  std::optional<QuietRound> quiet_round_;
  std::unique_ptr<platform::FolderChanges> own_changes_;
  platform::FolderChanges* changes_ = nullptr;
  // The record and the watch armed for it go together.
  void drop_quiet_round();
  // Arms the watch on the record's sights and checks them once more, after arming: a change
  // before is seen here, one after in the watch.
  void watch_quiet_round(QuietRound& quiet, const std::vector<std::filesystem::path>& tables, FolderLooks& looks);
  bool watching_ = false;
  std::vector<std::pair<std::filesystem::path, FileSight>> round_sights_;
  std::uint64_t rounds_reused_ = 0;
};

}  // namespace drel::sync
