#pragma once
// The learning tables of the user folder and whether each is there, taken from the last look at
// them while their folders show the same settled sight as then (an entry made, removed or
// replaced changes the folder's times).
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "drel-sync/learn/file_sight.h"
#include "drel-sync/learn/folder_looks.h"
#include "drel-sync/learn/learn_context.h"
#include "drel-sync/learn/table_files.h"

namespace drel::sync {

// Lists the user folder's learning tables, and looks at each, again only when its folder moved.
class LocalTablesSeen {
 public:
  // As list_local_learn_tables gives them, listed again only when the "data" folder is not as the
  // last listing saw it. Valid until the next call.
  const std::vector<LearnGroup>& local_tables(const LearnContext& context, FolderLooks& looks);
  // Whether the group's table is there, a file and not a folder. A link is looked at each time:
  // its target may change alone.
  bool table_present(const LearnGroup& group, FolderLooks& looks);
  // Another binding: the listing and the looks belong to another folder.
  void forget();

 private:
  // The user folder's "data", built once per user folder.
  std::filesystem::path data_folder_;
  std::string data_folder_of_;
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
};

}  // namespace drel::sync
