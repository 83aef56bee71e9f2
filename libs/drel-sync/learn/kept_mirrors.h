#pragma once
// The peers' mirrors as last read, kept for the next round: a large mirror costs more to read and
// parse than the round's own work, and while its files stay as they were it is taken from here.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "drel-sync/learn/contribution.h"
#include "drel-sync/learn/file_sight.h"
#include "drel-sync/learn/folder_looks.h"
#include "drel-sync/learn/learn_kind.h"
#include "drel-sync/learn/learn_state.h"
#include "drel-sync/learn/packed_contribution.h"

namespace drel::sync {

// Reads the groups' contributions in the peers' mirrors, again only when their files moved.
class KeptMirrors {
 public:
  // The group's contribution in a peer's mirror, packed as read_packed_mirror gives it; read again
  // only when the mirror's files of the group are not as they were when last read. Null when the
  // mirror has none. It stays valid until the same mirror is read again or forgotten.
  std::expected<const PackedContribution*, std::string> mirror(const std::filesystem::path& learn_dir,
                                                               const std::string& device, std::uint64_t gen,
                                                               const std::string& group, LearnKind kind,
                                                               FolderLooks& looks);
  // The group's entries of `rows` in a peer's mirror, as read_mirror_contributions gives them with
  // `rows`. A mirror file whose lines an earlier read checked and found laid out in row order is
  // searched for the rows instead of being walked line by line, while it stays as that read saw it.
  std::expected<std::optional<Contribution>, std::string> mirror_rows(const std::filesystem::path& learn_dir,
                                                                      const std::string& device, std::uint64_t gen,
                                                                      const std::string& group, LearnKind kind,
                                                                      const std::set<RowKey>& rows, FolderLooks& looks);
  // Forgets the mirrors read of groups not in `edited`, and those that neither the state's peers
  // nor a group's last merge name; the layouts while a peer or a group's merge still names them.
  void keep_only(const LearnState& state, const std::set<std::string>& edited);
  // The same for one group's mirrors.
  void keep_group_only(const LearnState& state, const std::string& group, const std::set<std::string>& edited);
  // Mirror reads spared.
  std::uint64_t reused() const { return reused_; }
  // Another binding: the mirrors belong to another folder.
  void forget();

 private:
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
  std::expected<std::optional<Contribution>, std::string> mirror_file_rows(
      const std::filesystem::path& mirror, const std::string& device, std::uint64_t gen, const std::string& group,
      LearnKind kind, const std::string& extension, const std::set<RowKey>& rows, FolderLooks& looks);
  static std::optional<Contribution> search_laid_out(const std::filesystem::path& path, const LaidOutFile& file,
                                                     LearnKind kind, const std::set<RowKey>& rows,
                                                     platform::FileSystem& fs);
  std::uint64_t reused_ = 0;
};

}  // namespace drel::sync
