#include "drel-sync/engine/plan_key.h"

#include <algorithm>
#include <tuple>
#include <vector>

#include "drel-sync/engine/lineage.h"
#include "drel-sync/merge/three_way.h"

namespace drel::sync {
namespace {

struct Position {
  std::uint64_t lamport = 0;
  const std::string* device = nullptr;
};

// The device id breaks ties of the clock, so every device orders versions the same way.
bool newer_than(const Entry& entry, const Position& position) {
  static const std::string empty;
  const std::string& device = position.device ? *position.device : empty;
  return std::tie(entry.lamport, entry.device) > std::tie(position.lamport, device);
}

// The synced version's hash, unless it is a deletion or there is none.
const ContentHash* base_hash_of(const Entry* saved) { return saved && !saved->deleted ? &saved->hash : nullptr; }

Position position_of(const Entry* saved) { return saved ? Position{saved->lamport, &saved->device.str()} : Position{}; }

// The local file holds the synced version, or neither exists.
bool local_unchanged(const KeyFacts& facts) {
  const ContentHash* base_hash = base_hash_of(facts.saved);
  return (!facts.local && !base_hash) || (facts.local && base_hash && *facts.local == *base_hash);
}

// A version newer than the synced one whose content differs from it (deleting what is
// already gone here changes nothing, so such an entry is no candidate).
bool is_candidate(const Entry& entry, const ContentHash* base_hash, const Position& base_pos) {
  if (!newer_than(entry, base_pos)) return false;
  return base_hash ? (entry.deleted || entry.hash != *base_hash) : !entry.deleted;
}

bool supersedes(const Entry& newer, const Entry& older) { return is_newer(newer, older) && made_from(newer, older); }

// A deletion made from exactly the bytes `version` holds, knowing the version `version` was
// made from, deleted the change `version` makes: a version that took another device's version
// in and kept only that one's bytes cannot be shown to be known to the deletion, yet holds
// nothing the deletion did not see. (A version with no base, a file made anew, one made from a
// version the deletion never knew, or one that names its own bytes as its base, published again
// over a deletion it outlived, is an edit of its own, though its bytes stood before.)
// Only its author's entry tells what a version was made from: a copy of it in another device's
// manifest may name another base.
bool deleted_the_change_of(const Entry& deletion, const Entry& version) {
  return deletion.base && *deletion.base == version.hash && version.base && *version.base != version.hash &&
         descends_from(deletion, *version.base);
}

// A deletion made from a version `version` descends from: in a dictionary or settings file,
// only what `version` changed since outlives it, merged over the deletion.
bool deleted_from_the_line_of(const Entry& deletion, const Entry& version) {
  return deletion.base && descends_from(version, *deletion.base);
}

// The entry `version`'s author wrote, as its own manifest holds it; none when that manifest is
// not at hand or no longer holds it.
const Entry* authors_entry(const KeyFacts& facts, const Entry& version) {
  for (std::size_t i = 0; i < facts.remote.size() && i < facts.holders.size(); ++i) {
    const Entry& e = *facts.remote[i];
    if (facts.holders[i] && *facts.holders[i] == version.device.str() && e.device == version.device &&
        e.lamport == version.lamport && e.hash == version.hash && e.deleted == version.deleted)
      return &e;
  }
  return nullptr;
}

const Entry* published_in(const Manifest& manifest, const std::string& key, const ContentHash& hash) {
  const Entry* entry = entry_in(manifest, key);
  return entry && !entry->deleted && entry->hash == hash ? entry : nullptr;
}

// This device's published entry for `key` when it names `hash` (the local content): in its
// newest manifest, else in the newest of its earlier ones after the saved state. Rounds that
// lost their state one after another each published; the folder may hold what an earlier
// one wrote while a later one's batch never reached it.
const Entry* published_here(const OwnPublications& own, const std::string& key, const ContentHash& hash) {
  if (own.newest) {
    if (const Entry* entry = published_in(*own.newest, key, hash)) return entry;
  }
  for (auto it = own.earlier.rbegin(); it != own.earlier.rend(); ++it) {
    if (const Entry* entry = published_in(*it, key, hash)) return entry;
  }
  return nullptr;
}

// A deletion of `key`, newer than the saved version, in a publication of this device that its
// saved state does not record (a round that lost its state): this device deleted the file, or
// took another device's deletion in. The entry of the newest such publication that holds the
// key, when it is that deletion.
const Entry* unrecorded_deletion(const OwnPublications& own, const std::string& key, const Entry& saved) {
  const Entry* newest = own.newest ? entry_in(*own.newest, key) : nullptr;
  for (auto it = own.earlier.rbegin(); !newest && it != own.earlier.rend(); ++it) newest = entry_in(*it, key);
  if (!newest || !newest->deleted || !is_newer(*newest, saved)) return nullptr;
  return newest;
}

}  // namespace

bool is_newer(const Entry& a, const Entry& b) { return std::tie(a.lamport, a.device) > std::tie(b.lamport, b.device); }

bool needs_nothing(const KeyFacts& facts) {
  if (!local_unchanged(facts)) return false;
  const ContentHash* base_hash = base_hash_of(facts.saved);
  Position base_pos = position_of(facts.saved);
  return std::ranges::none_of(facts.remote, [&](const Entry* e) { return is_candidate(*e, base_hash, base_pos); });
}

namespace {

// The remote versions newer than the saved one that no other entry took in, newest first,
// one per content.
std::vector<const Entry*> heads_of(const KeyFacts& facts, const ContentHash* base_hash, Position base_pos) {
  std::vector<const Entry*> candidates;
  for (const Entry* e : facts.remote) {
    if (is_candidate(*e, base_hash, base_pos)) candidates.push_back(e);
  }
  if (candidates.size() >= 2) {
    std::ranges::stable_sort(candidates, [](const Entry* a, const Entry* b) { return is_newer(*a, *b); });
    // Devices that reached the same content on their own hold one version, not a conflict.
    // Of its entries, one made from the saved version tells that the content holds this
    // device's version (another device's copy may know that where the author's entry does
    // not): the version is then no edit concurrent with it.
    std::vector<const Entry*> kept;
    auto from_saved = [&](const Entry& e) { return facts.saved && made_from(e, *facts.saved); };
    for (const Entry* c : candidates) {
      if (kept.empty() || kept.back()->hash != c->hash)
        kept.push_back(c);
      else if (from_saved(*c) && !from_saved(*kept.back()))
        kept.back() = c;
    }
    candidates = std::move(kept);
  }
  // Every entry may supersede a candidate, not only the candidates: a device whose newest
  // version equals the base still tells that it took the candidate in.
  std::vector<const Entry*> heads;
  for (const Entry* s : candidates) {
    bool superseded = std::ranges::any_of(facts.remote, [&](const Entry* r) { return supersedes(*r, *s); });
    if (!superseded) heads.push_back(s);
  }
  return heads;
}

// A changed local file that no remote version is newer than.
PathPlan plan_without_heads(const std::string& key, const KeyFacts& facts, const OwnPublications& own_published) {
  const ContentHash* local = facts.local;
  PathPlan plan{key};
  // With no live version saved, a deletion is never a candidate. But a local file that holds
  // what this device published in a round that lost its state was written by that round,
  // and a deletion made from it retires it: it is no edit of this device.
  if (const Entry* mine = local && !base_hash_of(facts.saved) ? published_here(own_published, key, *local) : nullptr) {
    const Entry* newest = nullptr;
    for (const Entry* remote : facts.remote) {
      if (remote->deleted && supersedes(*remote, *mine) && (!newest || is_newer(*remote, *newest))) newest = remote;
    }
    if (newest) {
      plan.action = PathAction::DeleteLocal;
      plan.remote = *newest;
      return plan;
    }
  }
  // Nothing remote is newer than what this device holds, so its own change goes out.
  plan.action = local ? PathAction::Upload : PathAction::PublishDelete;
  return plan;
}

// Whether `head` is known to descend from `version` as another device's entry tells: one holding
// the bytes `head` holds, or the bytes `head` was made from, that names `version` in its history.
// The entries of one content may name different histories (a device that took the content in
// from elsewhere, or took it in place of a version it had deleted, names what it knew), and
// the content holds the changes, or took the place, of every version any of them names.
bool store_shows_made_from(const KeyFacts& facts, const Entry& head, const Entry& version) {
  return std::ranges::any_of(facts.remote, [&](const Entry* other) {
    if (other->deleted || other->hash == version.hash) return false;
    const bool same_bytes = (!head.deleted && other->hash == head.hash) || (head.base && other->hash == *head.base);
    return same_bytes && made_from(*other, version);
  });
}

// The single head, made without this device's own published version `own`, which the
// local file still holds.
PathPlan plan_beside_own_version(PathPlan plan, const Entry& head, const Entry& own) {
  plan.concurrent_with_own = true;
  // An edit outlives a concurrent deletion, unless what this device holds is all the deletion
  // saw; in a dictionary or settings file made from the version the deletion was made from,
  // only the edit's own changes outlive it, merged over the deletion.
  if (head.deleted) {
    plan.concurrent_with_own = false;
    if (deleted_the_change_of(head, own)) {
      plan.action = PathAction::DeleteLocal;
    } else if (deleted_from_the_line_of(head, own) && is_mergeable_path(plan.path)) {
      plan.action = PathAction::Merge;
    } else {
      plan.action = PathAction::Upload;
      plan.remote.reset();
    }
    return plan;
  }
  // A head holding the very bytes this device's version was made from adds nothing the local
  // file lacks: merged from them, the local version stands and takes the head in.
  const bool holds_our_base = own.base && *own.base == head.hash;
  plan.action = is_mergeable_path(plan.path) || holds_our_base ? PathAction::Merge : PathAction::Download;
  return plan;
}

// The facts to plan from. A file here that differs from the saved version, or none, after this
// device published a deletion of the key without recording it, was most likely made anew after
// that deletion (or is gone by it) rather than edited or deleted from the saved version. Planned
// from the saved version, a version newer than the deletion that holds the saved version's bytes
// again (put back elsewhere by a rename or a restore) would look like no change, and the new
// file, or the deletion published again, would replace it unseen: it is planned from the
// deletion, beside which that version is a concurrent head (or the newer version, taken in).
// (Had the file been edited from the saved version after all, in a round killed before its batch
// deleted it, the head is only kept as a needless copy.) Not for a dictionary or settings file:
// there the head would be merged into the new file, and its rows and keys, which the deletion
// retired, would come back whenever it is no user's change but a device's own version published
// again after a killed round.
KeyFacts facts_to_plan_from(const std::string& key, const KeyFacts& facts, const OwnPublications& own_published) {
  if (!facts.saved || facts.saved->deleted || (facts.local && *facts.local == facts.saved->hash) ||
      is_mergeable_path(key))
    return facts;
  const Entry* deletion = unrecorded_deletion(own_published, key, *facts.saved);
  const bool put_back = deletion && std::ranges::any_of(facts.remote, [&](const Entry* e) {
                          return !e->deleted && e->hash == facts.saved->hash && is_newer(*e, *deletion);
                        });
  if (!put_back) return facts;
  KeyFacts planned = facts;
  planned.saved = deletion;
  return planned;
}

// The action that takes the single head as it is: the local file replaced or deleted.
PathAction taking(const Entry& head) { return head.deleted ? PathAction::DeleteLocal : PathAction::Download; }

// The single head over a local file that still holds the saved version (or, with no live
// version saved, over no file).
PathPlan plan_over_unchanged_local(PathPlan plan, const KeyFacts& facts, const Entry& head,
                                   const std::string& own_device) {
  const Entry* saved = facts.saved;
  // The base is this device's own publication and the head was made without it: the two
  // are concurrent, so the head must not simply replace what this device published.
  bool concurrent = base_hash_of(saved) && saved->device == own_device && !made_from(head, *saved) &&
                    !store_shows_made_from(facts, head, *saved);
  if (concurrent) return plan_beside_own_version(std::move(plan), head, *saved);
  // A newer version another device made without the deletion this device holds, which
  // makes only the change that deletion deleted (as its author wrote it): the deletion
  // stands, published again over it so that it retires that version everywhere.
  if (!head.deleted && saved && saved->deleted && !facts.local) {
    const Entry* authored = authors_entry(facts, head);
    if (authored && deleted_the_change_of(*saved, *authored)) {
      plan.action = PathAction::PublishDelete;
      plan.remote = *authored;
      return plan;
    }
  }
  plan.action = taking(head);
  return plan;
}

// The single head over a local file that holds `mine`, this device's own publication, written
// by a round that lost its state. When that publication took the head in, the head is old
// news; when the head was made from it, nothing local is newer than the head. None when
// neither tells anything: the file is then planned as a change of its own.
std::optional<PathPlan> plan_over_own_publication(PathPlan plan, const KeyFacts& facts, const Entry& head,
                                                  const Entry& mine) {
  // A newer deletion made from that publication retired it (as without a head): the head
  // is taken as if the file were gone, and nothing local is set aside.
  bool retired = std::ranges::any_of(facts.remote,
                                     [&](const Entry* remote) { return remote->deleted && supersedes(*remote, mine); });
  if (retired) {
    plan.action = taking(head);
    return plan;
  }
  if (!head.deleted && is_newer(mine, head) && made_from(mine, head)) {
    plan.action = PathAction::Upload;
    plan.remote.reset();
    return plan;
  }
  if (made_from(head, mine)) {
    plan.action = taking(head);
    return plan;
  }
  return std::nullopt;
}

// A local edit outlives the remote deletion (in a dictionary or settings file edited from a
// version the deletion was made from, only the edit's own changes do, merged over the
// deletion); a deletion on both sides needs only recording.
PathPlan plan_over_remote_deletion(PathPlan plan, const KeyFacts& facts, const Entry& deletion) {
  if (facts.local && base_hash_of(facts.saved) && deleted_from_the_line_of(deletion, *facts.saved) &&
      is_mergeable_path(plan.path)) {
    plan.action = PathAction::Merge;
    return plan;
  }
  plan.action = facts.local ? PathAction::Upload : PathAction::Adopt;
  if (facts.local) plan.remote.reset();
  return plan;
}

// The single live head over a local file changed since the saved version, or deleted.
PathPlan plan_over_local_change(PathPlan plan, const KeyFacts& facts, const Entry& head) {
  if (!facts.local) {
    // The file was deleted here from the saved version, and the head was made from that version
    // without knowing the deletion: in a dictionary or settings file only the head's own changes
    // outlive the deletion, merged over it; the rows and keys the deletion saw stay retired.
    const bool deleted_what_head_took_in = base_hash_of(facts.saved) && made_from(head, *facts.saved);
    plan.action = deleted_what_head_took_in && is_mergeable_path(plan.path) ? PathAction::Merge : PathAction::Download;
  } else if (*facts.local == head.hash)
    plan.action = PathAction::Adopt;
  else
    plan.action = is_mergeable_path(plan.path) ? PathAction::Merge : PathAction::ConflictCopy;
  return plan;
}

// The plan for a key: by the remote versions no other version took in (its heads), then by
// what the local file holds against the single head.
std::optional<PathPlan> plan_from(const std::string& key, const KeyFacts& facts, const std::string& own_device,
                                  const OwnPublications& own_published) {
  const bool unchanged = local_unchanged(facts);
  std::vector<const Entry*> heads = heads_of(facts, base_hash_of(facts.saved), position_of(facts.saved));
  if (heads.empty()) {
    if (unchanged) return std::nullopt;
    return plan_without_heads(key, facts, own_published);
  }
  PathPlan plan{key};
  if (heads.size() >= 2) {
    plan.action = PathAction::MultiHead;
    for (const Entry* head : heads) plan.heads.push_back(*head);
    return plan;
  }
  const Entry& head = *heads.front();
  plan.remote = head;
  if (unchanged) return plan_over_unchanged_local(std::move(plan), facts, head, own_device);
  // The local content may be this device's own publication. (Any other local content equal
  // to an old version, a restore or a rename, is an edit.)
  if (const Entry* mine = facts.local ? published_here(own_published, key, *facts.local) : nullptr) {
    if (auto decided = plan_over_own_publication(plan, facts, head, *mine)) return decided;
  }
  if (head.deleted) return plan_over_remote_deletion(std::move(plan), facts, head);
  return plan_over_local_change(std::move(plan), facts, head);
}

}  // namespace

std::optional<PathPlan> plan_key(const std::string& key, const KeyFacts& facts, const std::string& own_device,
                                 const OwnPublications& own_published) {
  return plan_from(key, facts_to_plan_from(key, facts, own_published), own_device, own_published);
}

}  // namespace drel::sync
