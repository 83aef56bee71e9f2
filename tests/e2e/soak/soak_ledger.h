#pragma once
// What the soak knows of every value it wrote, to judge the folders at the end. Each item (a
// key, a row, a note) has a lineage: a value written in place of another names it as its
// parent, a deletion leaves a tombstone below the value it removed. Two writes of one item
// are concurrent when neither descends from the other. Beside the lineage: the values each
// device had seen in its folder by each step, and, for each edit, the values the edited file
// held on that device when it was made.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "soak_files.h"

namespace drel::soak {

// A device's user folder as the checks read it: synced files by path, and its conflict copies.
struct FolderView {
  std::map<std::string, std::string> files;
  std::map<std::string, std::string> copies;  // copy path -> bytes
};

struct Findings {
  int lost = 0;                // written, never retired knowingly, found nowhere
  int stranded = 0;            // never contradicted, yet not in the file on every device
  int stale = 0;               // a value its own device had replaced is in a file at the end
  int stale_seen = 0;          // ... or was seen replacing that device's newer value on the way
  int returned = 0;            // deleted knowingly and back, with no concurrent edit asking for it
  int returned_justified = 0;  // back because an edit that did not know the deletion asked for it
  int merge_decided = 0;       // a key or row changed on two devices at once: the merge keeps one, reports the other
  int diverged = 0;            // synced files that differ between devices
  int unknown = 0;             // values in the folders nobody wrote
  int strange = 0;             // lines the soak cannot read
  int copies = 0;              // conflict copies at the end
  int needless_copies = 0;     // copies holding nothing the files lack
  std::vector<std::string> details;     // one line per failure
  std::vector<std::string> copy_notes;  // what each conflict copy holds

  bool failed() const { return lost + stranded + stale + stale_seen + returned + diverged + unknown + strange > 0; }
};

class Ledger {
 public:
  // A new value of an item (`parent` is the value it replaces, "" for a new item).
  void write(int device, int step, const std::string& file, const std::string& key, const std::string& value,
             const std::string& parent);
  // The item's value `value` removed knowingly (a deleted key, row, note or whole file).
  void remove(int device, int step, const std::string& value);
  // An edit of `file` on `device`: what the file held before, and the values it added.
  void edit(int device, int step, const std::string& file, std::set<std::string> before, std::vector<std::string> added,
            bool whole_file_deleted);
  // Values found in a device's synced files at `step`.
  void observe(int device, int step, const FolderView& folder);

  bool known(const std::string& value) const { return values_.contains(value); }
  std::size_t size() const { return values_.size(); }
  // The item history of a value, for reports.
  std::string history(const std::string& value) const;

  // The checks of the folders after the quiet phase.
  Findings judge(const std::vector<FolderView>& devices) const;

 private:
  struct Node {
    std::string file;
    std::string key;
    std::string parent;  // "" for the item's first value
    int device = 0;
    int step = 0;
    std::vector<std::string> replaced_by;  // values written in its place
    std::vector<int> removed_by;           // tombstones: devices...
    std::vector<int> removed_at;           // ...and their steps
  };
  struct Edit {
    int device = 0;
    int step = 0;
    std::set<std::string> before;
    std::vector<std::string> added;
    bool whole_file_deleted = false;
  };

  bool seen_by(int device, const std::string& value, int step) const;
  // Which writes of the value's item lie outside its own line of ancestors: none, or only
  // deletions, or other values.
  enum class Rivals { None, Deletions, Values };
  Rivals rivals(const std::string& value) const;
  bool deletion_justified(const std::string& value, int device, int step) const;
  // A replacement its writer removed in the same step: no round ever saw it.
  bool withdrawn(const Node& replacement) const;
  // The replacements of `value` that a round could have seen and that still stand against it.
  std::vector<std::string> standing_replacements(const std::string& value, const Node& node) const;
  bool gone_with_file_for(const std::string& value, const Node& replacement, int before) const;
  void judge_seen(int device, int step, const std::set<std::string>& present);

  std::unordered_map<std::string, Node> values_;
  std::map<std::string, std::vector<std::string>> items_;   // file + "\x1f" + key -> values in writing order
  std::map<std::string, std::vector<Edit>> edits_;          // by file
  std::vector<std::unordered_map<std::string, int>> seen_;  // device -> value -> first step seen
  std::set<std::pair<int, std::string>> stale_seen_;
  std::vector<std::string> stale_seen_details_;
};

// Every value id of a folder's synced files (or of its copies), as parsed by the soak.
std::set<std::string> values_in(const std::map<std::string, std::string>& files, bool as_copies,
                                std::vector<std::string>* strange = nullptr);

}  // namespace drel::soak
