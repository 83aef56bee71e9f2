#pragma once
// What the local file's content is known to descend from. After a normal round it is the
// saved entry's history and hash; a file edited since adds itself, and a content some
// manifest already names brings that entry's history with it (the file was written by an
// earlier round whose state was lost, or copied from another key).
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "drel-sync/engine/lineage.h"
#include "drel-sync/manifest.h"

namespace drel::sync {

// Entries of the round's manifests by content hash and by key, for looking up what a local
// content is already known as.
class AncestryIndex {
 public:
  // `own_newest` is this device's newest manifest in the store; `unsaved` says that the
  // state of the round that published it was lost and the folder may hold some of it,
  // `newer` that it is newer than the saved state at all (its round may also have stopped
  // before its batch began).
  // `own_between` are this device's older publications after the saved state, oldest
  // first (rounds that lost their state one after another).
  // `reached` tells, for keys of the newest one's batch when it is the only one after the
  // saved state, whether the folder took that batch's version of them.
  AncestryIndex(std::span<const Manifest> manifests, const Manifest* own_newest, bool unsaved, bool newer = false,
                std::span<const Manifest> own_between = {}, std::map<std::string, bool> reached = {});

  // An entry of `key` with this hash if one exists, else any entry with it.
  const Entry* with_hash(const std::string& key, const ContentHash& hash) const;
  // This device's published entry for `key` when the folder may not hold what was
  // published: the state of the round that published it was lost (of the oldest such
  // round still in the store). (A batch refused after
  // publishing keeps the old saved entries, and the next round publishes again.)
  const Entry* unsettled_entry(const std::string& key) const;
  // This device's published entries for `key` in publications newer than the saved state,
  // oldest first.
  std::vector<const Entry*> newer_entries(const std::string& key) const;
  // Whether the folder is known to have held the unsettled entry of `key`, or never to have.
  enum class Reach : std::uint8_t { Unknown, Held, NeverHeld };
  Reach unsettled_reached(const std::string& key) const;

 private:
  std::map<std::pair<std::string, ContentHash>, const Entry*> by_key_and_hash_;
  std::map<ContentHash, const Entry*> by_hash_;
  const Manifest* own_;
  std::span<const Manifest> between_;
  bool unsaved_;
  bool newer_;
  std::map<std::string, bool> reached_;
};

struct LocalHistory {
  History list;   // oldest first
  History added;  // what the local file adds beyond the saved entry's history and hash
  // The local content may or may not descend from this device's published entry
  // `unsettled` (a round stopped between publishing and writing the folder, or the folder
  // refused its batch): too weak to merge against.
  bool uncertain = false;
  const Entry* unsettled = nullptr;
  // Live versions this device published after the saved one, in rounds that lost their
  // state, which the changed file is not (oldest first): the file may be rebased on them
  // (merged with each in turn), so that it holds and may claim what they took in.
  std::vector<const Entry*> rebase_on;
};

// `saved` is the key's saved entry, `local` the hash of the local file (none when absent).
// With `claim_unsettled`, an uncertain history includes the unsettled entry's (the caller
// keeps that entry's content as a conflict copy); without, it claims only the saved version.
LocalHistory local_history(const std::string& key, const Entry* saved, const ContentHash* local,
                           const AncestryIndex& index, bool claim_unsettled = true);

// The saved entry for a local file whose round published without writing it: the file's
// own content `local` with the history `history` worked out for it (its hash last), held
// as this device's version at `saved`'s place in the version order. Keeping `saved`
// instead would forget what the file descends from once it is edited again.
Entry unwritten_local_entry(const ContentHash& local, const History& history, const Entry* saved,
                            const std::string& device);

}  // namespace drel::sync
