#pragma once
// What the local file's content is known to descend from. After a normal round it is the
// saved entry's history and hash; a file edited since adds itself, and a content some
// manifest already names brings that entry's history with it (the file was written by an
// earlier round whose state was lost, or copied from another key).
#include <map>
#include <optional>
#include <span>
#include <string>

#include "drel-sync/engine/lineage.h"
#include "drel-sync/manifest.h"

namespace drel::sync {

// Entries of the round's manifests by content hash and by key, for looking up what a local
// content is already known as.
class AncestryIndex {
 public:
  // `unsaved` is this device's own newest manifest when the state of the round that
  // published it was lost; it also takes part in `manifests`' lookup by hash.
  AncestryIndex(std::span<const Manifest> manifests, const Manifest* own_newest, const Manifest* unsaved);

  // An entry of `key` with this hash if one exists, else any entry with it.
  const Entry* with_hash(const std::string& key, const std::string& hash) const;
  // The unsaved own publication's entry for `key`.
  const Entry* unsaved_entry(const std::string& key) const;

 private:
  std::map<std::pair<std::string, std::string>, const Entry*> by_key_and_hash_;
  std::map<std::string, const Entry*> by_hash_;
  const Manifest* unsaved_;
};

struct LocalHistory {
  History list;   // oldest first
  History added;  // what the local file adds beyond the saved entry's history and hash
  // Taken from a publication the folder may never have received (a round that stopped
  // between publishing and writing the folder): too weak to merge against.
  bool uncertain = false;
};

// `saved` is the key's saved entry, `local` the hash of the local file (none when absent).
LocalHistory local_history(const std::string& key, const Entry* saved, const std::string* local,
                           const AncestryIndex& index);

}  // namespace drel::sync
