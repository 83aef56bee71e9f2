#include "drel-sync/learn/local_tables_seen.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <utility>

namespace drel::sync {
namespace {

// The folder a path names its entry in, as parent_path() spells it, when the path is
// "<folder>/<name>" with a single separator before the name; empty otherwise. Asked for each
// table each step, it spares building a path.
std::string_view folder_text(const std::filesystem::path& path) {
  const std::string& text = path.native();
  const std::size_t slash = text.rfind('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == text.size() || text[slash - 1] == '/') return {};
  return std::string_view(text).substr(0, slash);
}

}  // namespace

const std::vector<LearnGroup>& LocalTablesSeen::local_tables(const LearnContext& context, FolderLooks& looks) {
  const std::string switches{context.content.learned ? '1' : '0', context.content.completion ? '1' : '0'};
  // Seen before it is listed: an entry added or removed after the sight changes the folder's times.
  if (data_folder_.empty() || data_folder_of_ != context.userdata_dir.native()) {
    data_folder_ = context.userdata_dir / "data";
    data_folder_of_ = context.userdata_dir.native();
  }
  const FileSight data = looks.look_folder_once(data_folder_);
  if (tables_listed_ && tables_listed_->switches == switches && same_file(tables_listed_->data, data)) {
    return tables_listed_->groups;
  }
  bool through_link = false;
  auto groups =
      list_local_learn_tables(context.userdata_dir, context.content.learned, context.content.completion, &through_link);
  if (through_link || !data.known) {
    tables_listed_.reset();
    tables_unkept_ = std::move(groups);
    return tables_unkept_;
  }
  tables_listed_ = TablesListed{switches, data, std::move(groups)};
  return tables_listed_->groups;
}

bool LocalTablesSeen::table_present(const LearnGroup& group, FolderLooks& looks) {
  // Seen before the entry, as in local_tables.
  const std::string_view parent = folder_text(group.path);
  const FileSight folder =
      parent.empty() ? looks.look_folder_once(group.path.parent_path()) : looks.look_folder_text(parent);
  auto found = presence_.find(group.path.native());
  if (found != presence_.end() && same_file(found->second.folder, folder)) return found->second.present;
  if (found != presence_.end()) presence_.erase(found);
  platform::FileSystem& fs = looks.files();
  auto entry = fs.stat_at(AT_FDCWD, group.path.native(), false);
  if (entry && S_ISLNK(entry->st_mode)) {
    entry = fs.stat_at(AT_FDCWD, group.path.native(), true);
    return entry && !S_ISDIR(entry->st_mode);
  }
  if (!entry && entry.error().code != ENOENT && entry.error().code != ENOTDIR) return false;
  const bool present = entry && !S_ISDIR(entry->st_mode);
  if (folder.known && folder.stamp) presence_.emplace(group.path.native(), TablePresence{folder, present});
  return present;
}

void LocalTablesSeen::forget() {
  tables_listed_.reset();
  presence_.clear();
}

}  // namespace drel::sync
