// The end of the round. New contents go to the store and the next manifest is published
// before the user folder is written, so a round that fails at a put leaves the folder as it
// was; the sync state follows what succeeded. Receive-only rounds publish nothing and only
// write the folder.
#include <algorithm>
#include <functional>
#include <set>

#include "drel-sync/crypto/hash.h"
#include "drel-sync/crypto/object_name.h"
#include "drel-sync/crypto/seal.h"
#include "drel-sync/engine/collect.h"
#include "drel-sync/engine/round_context.h"
#include "drel-sync/engine/round_texts.h"
#include "drel-sync/keys/file_categories.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/manifest.h"
#include "drel-utils/codec.h"
#include "drel-utils/fill.h"
#include "drel-utils/release.h"
#include "drel-utils/sha256.h"

namespace drel::sync {
namespace {

constexpr std::uint64_t kCollectAge = 604800;

SyncResult<std::string> local_path(const RoundContext& round, const std::string& key) {
  auto path = round.keys->path_of(key);
  if (!path) return std::unexpected(SyncError::local(utils::fill(round_text::kForeignPath, key)));
  return *path;
}

bool is_own_live(const RoundContext& round, const PathChange& change) {
  return !change.entry.deleted && change.entry.device == round.own;
}

SyncResult<void> set_executable_flags(RoundContext& round) {
  for (PathChange& change : round.changes) {
    if (change.upload == UploadSource::None || !is_own_live(round, change)) continue;
    auto path = round.keys->path_of(change.path);
    if (!path) {
      change.entry.exec = false;
      continue;
    }
    auto exec = round.store.is_executable(*path);
    if (!exec) return std::unexpected(SyncError::local(exec.error()));
    change.entry.exec = *exec;
  }
  return {};
}

SyncResult<void> apply_batch(RoundContext& round, const std::vector<FileWrite>& writes,
                             const std::vector<std::string>& executable, const std::vector<std::string>& deletes,
                             const std::function<void()>& taken = {}) {
  if (writes.empty() && deletes.empty()) return {};
  if (auto applied = round.store.apply_batch(writes, executable, deletes, taken); !applied) {
    return std::unexpected(SyncError::local(applied.error()));
  }
  return {};
}

// Conflict copies never take part in the sync, and a later round reuses a copy that already
// holds the same content, so writing them early costs nothing. They go first, before the
// manifest tells the other devices that this device has taken their versions in.
SyncResult<void> write_conflict_copies(RoundContext& round) {
  std::vector<FileWrite> writes;
  for (const auto& [key, content] : round.local_only_copies) {
    auto path = local_path(round, key);
    if (!path) return std::unexpected(path.error());
    writes.push_back(round.held->take_write(content, *path));
  }
  round.local_only_copies.clear();
  return apply_batch(round, writes, {}, {});
}

// The round's writes and deletes of synced files in one batch, then the executable marks of
// files whose content stays.
SyncResult<void> apply_local(RoundContext& round, const std::function<void()>& taken = {}) {
  std::vector<FileWrite> writes;
  std::vector<std::string> executable;
  std::vector<std::string> deletes;
  std::vector<std::string> marks;
  for (PathChange& change : round.changes) {
    if (change.dropped) continue;
    bool live_exec = change.entry.exec && !change.entry.deleted && !change.delete_local;
    if (change.write) {
      auto path = local_path(round, change.path);
      if (!path) return std::unexpected(path.error());
      if (live_exec) executable.push_back(*path);
      // Stored already (or never to be), the content is not needed after the apply.
      writes.push_back(round.held->take_write(*change.write, *path));
    }
    if (change.delete_local) {
      auto path = local_path(round, change.path);
      if (!path) return std::unexpected(path.error());
      deletes.push_back(*path);
    }
    if (live_exec && !change.write && change.entry.device == round.own) {
      auto path = local_path(round, change.path);
      if (!path) return std::unexpected(path.error());
      marks.push_back(*path);
    }
  }
  for (const auto& [key, content] : round.local_only_copies) {
    auto path = local_path(round, key);
    if (!path) return std::unexpected(path.error());
    writes.push_back(round.held->take_write(content, *path));
  }
  if (auto applied = apply_batch(round, writes, executable, deletes, taken); !applied) return applied;
  if (!marks.empty()) {
    if (auto marked = round.store.mark_executable(marks); !marked) {
      return std::unexpected(SyncError::local(marked.error()));
    }
  }
  return {};
}

// What the batch apply_local hands the folder is to do, for the record that goes down before
// it: a later round that finds the batch cut short reads from the folder's bytes how far it
// got. Keys the round published as the folder held them are listed as kept.
std::vector<BatchStep> batch_steps(const RoundContext& round) {
  std::vector<BatchStep> writes;
  std::vector<BatchStep> deletes;
  std::vector<BatchStep> kept;
  std::map<std::string_view, int> times;
  for (const PathChange& change : round.changes) ++times[change.path];
  for (const PathChange& change : round.changes) {
    // A file the scan could not hash says nothing about how far the batch got, nor does one
    // the batch writes twice.
    if (change.dropped || round.oversized.contains(change.path) || times[change.path] > 1) continue;
    auto local = round.local_hashes.find(change.path);
    std::optional<ContentHash> before;
    if (local != round.local_hashes.end()) before = local->second;
    std::optional<ContentHash> live;
    if (!change.entry.deleted) live = change.entry.hash;
    if (change.write && !change.delete_local && live) {
      writes.push_back({BatchStep::Kind::Write, change.path, std::move(before), std::move(live)});
    } else if (change.delete_local && !change.write) {
      deletes.push_back({BatchStep::Kind::Delete, change.path, std::move(before), std::nullopt});
    } else if (!change.write && !change.delete_local && before == live) {
      kept.push_back({BatchStep::Kind::Kept, change.path, before, std::move(live)});
    }
  }
  writes.insert(writes.end(), std::make_move_iterator(deletes.begin()), std::make_move_iterator(deletes.end()));
  writes.insert(writes.end(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  return writes;
}

// Keys whose changes were dropped leave the outcome's lists as well.
void forget_dropped(RoundContext& round) {
  std::set<std::string> dropped;
  for (const PathChange& change : round.changes) {
    if (change.dropped) dropped.insert(change.path);
  }
  if (dropped.empty()) return;
  for (auto* list : {&round.outcome.uploaded, &round.outcome.merged}) {
    std::erase_if(*list, [&](const std::string& key) { return dropped.contains(key); });
  }
  std::erase_if(round.state.pending, [&](const std::string& key) { return dropped.contains(key); });
}

// This round's changes by key (a later change of a key replaces an earlier one).
// Keyed by views of the changes' own keys: a first sync of many files holds no second copy.
using ChangedEntries = std::map<std::string_view, const PathChange*>;

ChangedEntries changed_entries(const RoundContext& round) {
  ChangedEntries changed;
  for (const PathChange& change : round.changes) {
    if (!change.dropped) changed[change.path] = &change;
  }
  return changed;
}

// What the folder holds for `key` now: its content hash, none when no file is there, or
// no answer when it cannot be read.
std::optional<std::optional<ContentHash>> folder_holds(RoundContext& round, const std::string& key) {
  auto path = round.keys->path_of(key);
  if (!path) return std::nullopt;
  auto bytes = round.store.read_file(*path);
  if (!bytes) return std::nullopt;
  if (!*bytes) return std::optional<ContentHash>{};
  return std::optional<ContentHash>(ContentHash::of(**bytes));
}

// A batch that replaces files whose contents the store never received publishes versions
// made from them: when the folder never takes the batch (it refuses it, or the service stops
// before it begins), a later merge of such a file's next edit needs its content as the base.
// Stored before the manifest, as well as it goes: without it, that merge has none.
void store_unwritten_content(RoundContext& round, const std::string& key, const ContentHash& hash) {
  // None once the file no longer holds the content the scan found.
  auto bytes = read_local_as_scanned(round, key);
  if (!bytes || !*bytes) return;
  std::string name = object_name(round.files_key, hash);
  std::string blob = blob_key(name);
  utils::Bytes sealed = seal_blob(round.files_key, name, **bytes, round.deflate_allowed, *round.environment.random);
  if (round.backend.wants_presign()) {
    PlannedTransfer transfer{PlannedTransfer::Kind::Put, blob, sealed};
    if (!round.backend.presign(std::span(&transfer, 1))) return;
  }
  // A failed put leaves that merge without its base, as before; the round's error stands.
  static_cast<void>(round.backend.put(blob, sealed));
}

// The contents the batch is to replace that the store may not hold, as far as the folder
// still holds them: the versions about to be published were made from them, so merges may
// need them as their base.
void store_unwritten_contents(RoundContext& round) {
  std::set<ContentHash> uploaded;  // a file kept beside as a copy went up with the round's own
  for (const PathChange& change : round.changes) {
    if (!change.dropped && change.upload != UploadSource::None) uploaded.insert(change.entry.hash);
  }
  for (const PathChange& change : round.changes) {
    if (change.dropped || !change.write) continue;
    auto local = round.local_hashes.find(change.path);
    if (local == round.local_hashes.end() || local->second == change.entry.hash) continue;
    if (uploaded.contains(local->second)) continue;
    auto saved = round.state.files.find(change.path);
    if (saved != round.state.files.end() && saved->second.hash == local->second) continue;
    store_unwritten_content(round, change.path, local->second);
  }
}

// The saved entry of a key whose write or delete the folder may not have taken: the one
// that describes what the folder holds. The change's own entry when it was taken; the old
// saved entry when the file is as the scan found it and that is the old entry's version,
// or when it is something else again. A scanned file that differs from the old entry keeps
// the history the round worked out for it (written by an earlier round that lost its state,
// or an edit this round's merge took in): once the user edits it again nothing else would
// remember what it descends from. A history that rests on a publication whose content the
// round did not keep aside is not certain enough to record, and keeps the old entry.
std::optional<Entry> unapplied_entry(RoundContext& round, const PathChange& change) {
  const std::string& key = change.path;
  auto old = round.state.files.find(key);
  const Entry* saved = old == round.state.files.end() ? nullptr : &old->second;
  std::optional<Entry> keep = saved ? std::optional<Entry>(*saved) : std::nullopt;
  auto holds = folder_holds(round, key);
  if (!holds) return keep;
  bool removed = change.delete_local || change.entry.deleted;
  if (removed ? !*holds : *holds == change.entry.hash) return change.entry;
  auto local = round.local_hashes.find(key);
  if (local == round.local_hashes.end() || *holds != local->second) return keep;
  if (saved && !saved->deleted && saved->hash == local->second) return keep;
  if (auto rebased = round.rebased_in_place.find(key); rebased != round.rebased_in_place.end())
    return unwritten_local_entry(local->second, rebased->second, saved, round.own);
  bool kept = round.unsettled_kept.contains(key);
  LocalHistory history = local_history(key, saved, &local->second, round.ancestry_index(), kept);
  if (history.uncertain && !kept && !history.unsettled->deleted) return keep;
  return unwritten_local_entry(local->second, history.list, saved, round.own);
}

// Visits the saved map with this round's changes, in key order, without copying it: a round
// that changes nothing must not cost a second map.
template <class Visit>
void visit_new_files(const RoundContext& round, const ChangedEntries& changed, Visit visit) {
  auto saved = round.state.files.begin();
  auto change = changed.begin();
  while (saved != round.state.files.end() || change != changed.end()) {
    if (change == changed.end() || (saved != round.state.files.end() && saved->first < change->first)) {
      visit(saved->first, saved->second);
      ++saved;
      continue;
    }
    if (saved != round.state.files.end() && saved->first == change->first) ++saved;
    visit(change->second->path, change->second->entry);
    ++change;
  }
}

// The entries to save for the keys whose file the batch was to write or delete, when the
// folder did not take the whole batch after the manifest was out (none: no entry).
using UnappliedEntries = std::map<std::string, std::optional<Entry>>;

UnappliedEntries unapplied_entries(RoundContext& round) {
  UnappliedEntries entries;
  for (const PathChange& change : round.changes) {
    if (change.dropped || (!change.write && !change.delete_local)) continue;
    entries[change.path] = unapplied_entry(round, change);
  }
  return entries;
}

// The saved map becomes the new one: this round's changes, without the keys that take no part
// and are not kept while their kind is switched off. When the folder did not take the batch
// after the manifest was out, the state still records the publication, but no key whose file
// the batch was to write or delete claims a version the folder does not hold, so the next
// round neither takes what it holds for a new local edit nor merges from a version it never
// had. Those keys are planned again.
void take_new_files(RoundContext& round, const UnappliedEntries& unapplied) {
  for (PathChange& change : round.changes) {
    if (!change.dropped && !unapplied.contains(change.path)) round.state.files[change.path] = change.entry;
  }
  for (const auto& [key, entry] : unapplied) {
    if (entry)
      round.state.files[key] = *entry;
    else
      round.state.files.erase(key);
  }
  round.state.files.erase_if([&](const auto& item) {
    return !round.keys->takes_part(item.first) && !round.keys->kept_while_switched_off(item.first) &&
           !unapplied.contains(item.first);
  });
}

// The other devices' manifests this round read, as the cache of the next one (the round has
// no more use for them).
std::map<std::string, Manifest> take_remote_manifests(RoundContext& round) {
  std::map<std::string, Manifest> cache;
  for (Manifest& manifest : round.manifests) {
    if (manifest.device != round.own) cache.emplace(manifest.device, std::move(manifest));
  }
  return cache;
}

// What the store now shows for the manifest just put, as its listings will show it: the next
// round then knows its own publication without reading back what this one wrote, which is as
// large as the folder's map. Any doubt leaves it to be confirmed as before.
void remember_published(RoundContext& round, std::uint64_t gen, const std::string& nonce) {
  std::optional<OwnPublicationMemo>* memo = round.environment.own_publication;
  if (!memo) return;
  memo->reset();
  const std::string key = manifest_key(round.own, gen);
  auto stat = round.backend.stat(key);
  if (!stat || !*stat || (*stat)->size == 0 || !(*stat)->modified) return;
  *memo = OwnPublicationMemo{gen, nonce, ObjectEntry{key, (*stat)->size, (*stat)->modified}};
}

// The generation and nonce of this device's next manifest.
struct NextPublication {
  std::uint64_t gen = 0;
  std::string nonce;
};

NextPublication next_publication(RoundContext& round) {
  std::uint64_t highest = round.own_generations.empty() ? 0 : std::ranges::max(round.own_generations);
  std::array<std::uint8_t, 16> random{};
  round.environment.random->fill(random);
  return {std::max(round.state.gen, highest) + 1, utils::hex_encode(random)};
}

// The next manifest is written entry by entry from the new map, which is never built whole.
SyncResult<void> publish(RoundContext& round, const ChangedEntries& changed, const NextPublication& next) {
  const std::uint64_t gen = next.gen;
  const std::string& nonce = next.nonce;
  ManifestTextWriter writer(Manifest{round.own, gen, round.clock, {}, nonce, round.state.last_nonce});
  visit_new_files(round, changed, [&](const std::string& key, const Entry& entry) {
    if (round.keys->takes_part(key)) writer.add(key, entry);
  });
  utils::Bytes sealed = seal_manifest_text(writer.finish(), round.own, gen, round.files_key, *round.environment.random);
  if (auto put = round.backend.put(manifest_key(round.own, gen), sealed); !put) {
    return std::unexpected(SyncError::from(put.error()));
  }
  remember_published(round, gen, nonce);
  // The two newest stay: a device that listed before this put, or can't read the newest,
  // reads the one before.
  for (std::uint64_t old : round.own_generations) {
    if (old + 2 > gen) continue;
    // A publication newer than the saved state is a round that lost its state: the folder
    // may hold its versions, and only it tells what the files there descend from. It goes
    // once a round that knows it has saved its state. So does the saved state's own
    // publication: it names the versions the folder held before those rounds, which a later
    // merge may need as its base, and collection keeps what a publication names.
    if (old > round.state.gen || (old == round.state.gen && gen > old + 1)) continue;
    if (auto removed = round.backend.remove(manifest_key(round.own, old)); !removed) {
      round.warn(utils::fill(round_text::kOldManifestCleanupFailed, old, log_text(removed.error())));
    }
  }
  round.outcome.published = gen;
  return {};
}

// After a batch the folder refused, the manifest out names versions the folder never took
// in place of what the state records for those files: the folder's own contents (stored
// above, or named by the publication before, which this one pushed towards its end). Nothing
// else may name those for long, and collection removes what no manifest names: a device that
// stays away past the collection age would then merge its next edit of such a file without
// its base. So the recorded map goes out too, and then the refused one again: the other
// devices still read the versions they may take, and the two newest publications, which
// collection reads, name both. As well as it goes: a failed put leaves it as before.
void publish_recorded(RoundContext& round, const ChangedEntries& changed) {
  bool differs = std::ranges::any_of(changed, [&](const auto& item) {
    auto saved = round.state.files.find(item.second->path);
    return saved != round.state.files.end() && !saved->second.deleted && saved->second.hash != item.second->entry.hash;
  });
  if (!differs) return;
  for (const ChangedEntries& overlay : {ChangedEntries{}, changed}) {
    NextPublication next = next_publication(round);
    if (!publish(round, overlay, next)) return;
    round.state.gen = next.gen;
    round.state.last_nonce = std::move(next.nonce);
  }
}

// The collection after publishing. A round that published nothing left the manifests as it
// listed them; when those are the ones the last complete collection read and no blob it kept
// for its age has come of age, a collection now would delete nothing, and the store's blobs
// are left unlisted.
void collect_at_end(RoundContext& round, bool published_now) {
  std::optional<CollectionMemo>* memo = round.environment.collection_memo;
  if (memo && *memo && !published_now && collection_can_wait(**memo, round.manifests_listed, round.options.now)) return;
  CollectionMemo seen;
  auto deleted = collect_blob_garbage(round.backend, round.master, round.options.now, kCollectAge,
                                      round.cached_devices_at_start, &seen);
  if (!deleted) {
    round.warn(utils::fill(round_text::kCollectFailed, log_text(deleted.error())));
    return;
  }
  round.outcome.collected += deleted->size();
  if (memo) *memo = std::move(seen);
}

// Whether the round's batch writes or deletes any synced file.
bool writes_folder(const RoundContext& round) {
  return std::ranges::any_of(
      round.changes, [](const PathChange& change) { return !change.dropped && (change.write || change.delete_local); });
}

// The record that the batch of publication `gen` is about to begin, from the saved state: how
// far it got is then known, whenever the service stops. A batch that `writes` the folder notes
// its beginning too. The saved map moves into the record and back, so that a large map is
// never copied.
SyncResult<void> note_batch_start(RoundContext& round, ApplyJournal& journal, std::uint64_t gen, bool writes) {
  RoundState& start = round.state;
  ApplyRecord record{round.own,
                     start.gen,
                     start.last_nonce,
                     start.lamport,
                     std::move(start.files).take(),
                     gen,
                     batch_steps(round),
                     /*from_known=*/!round.own_unsaved,
                     /*begin_noted=*/writes};
  auto noted = journal.write(record);
  start.files = std::move(record.files);
  if (!noted) return std::unexpected(SyncError::local(noted.error()));
  return {};
}

// The record that the folder holds the state the round came to with publication `gen` (the
// whole batch taken, or a refused batch recorded as the folder still holds it).
void note_batch_taken(RoundContext& round, ApplyJournal& journal, std::uint64_t gen, const std::string& nonce) {
  ApplyRecord record{round.own, gen, nonce, round.clock, std::move(round.state.files).take(), std::nullopt};
  auto noted = journal.write(record);
  round.state.files = std::move(record.files);
  if (!noted) round.warn(utils::fill(round_text::kApplyRecordFailed, noted.error()));
}

}  // namespace

// A round that writes the folder without a record of its own leaves the last record's batch
// steps behind: the files it writes would be read as signs of how far that batch got. They go
// (the record keeps the rest, so the batch is then as unknown as without them).
SyncResult<void> forget_batch_steps(RoundContext& round, bool writes) {
  ApplyJournal* journal = round.environment.journal;
  if (!journal || !writes) return {};
  auto head = journal->read_head();
  if (!head || !*head || !(*head)->writing) return {};
  auto record = journal->read();
  if (!record || !*record || (*record)->batch.empty()) return {};
  (*record)->batch.clear();
  if (auto noted = journal->write(**record); !noted) return std::unexpected(SyncError::local(noted.error()));
  return {};
}

namespace {

// A receive-only round: nothing goes to the store, so nothing waits for a publication before
// the folder is written.
SyncResult<void> apply_received(RoundContext& round) {
  if (auto forgotten = forget_batch_steps(round, writes_folder(round)); !forgotten) return forgotten;
  if (auto applied = apply_local(round); !applied) return applied;
  for (PathChange& change : round.changes) round.state.files[change.path] = std::move(change.entry);
  round.state.lamport = round.clock;
  round.state.remote_cache = take_remote_manifests(round);
  round.state.pending = std::move(round.held_back);
  return {};
}

// The digest of the map the round comes to, as the saved state keeps it.
std::string new_files_digest(const RoundContext& round, const ChangedEntries& changed) {
  FilesTextHash text_hash;
  visit_new_files(round, changed, [&](const std::string& key, const Entry& entry) {
    if (round.keys->takes_part(key)) text_hash.add(key, entry);
  });
  return text_hash.finish();
}

// The record goes down before the manifest: a round that stops anywhere after it leaves the
// record of what its batch was to do and what the folder held, so the next round need never
// guess whether the folder took a publication it cannot see a record of. A record whose
// publication never went out names a generation the store does not hold, and the next round's
// record replaces it before that generation is published. `journal` is none when the round
// publishes nothing or keeps no record.
SyncResult<void> record_and_publish(RoundContext& round, ApplyJournal* journal, const ChangedEntries& changed,
                                    const NextPublication& next, bool published_now, bool writes) {
  if (journal) {
    if (auto noted = note_batch_start(round, *journal, next.gen, writes); !noted) return noted;
  } else if (auto forgotten = forget_batch_steps(round, writes); !forgotten) {
    return forgotten;
  }
  if (!published_now) return {};
  return publish(round, changed, next);
}

// The round's batch as the folder takes it. Once the folder holds the whole batch, the record
// says so at once: the core hears of the batch only after, and a death while it does must not
// leave the batch in doubt.
struct FolderBatch {
  RoundContext& round;
  ApplyJournal* journal;
  const NextPublication& publication;
  bool taken = false;

  void take() {
    take_new_files(round, UnappliedEntries{});
    if (journal) note_batch_taken(round, *journal, publication.gen, publication.nonce);
    taken = true;
  }

  // An error when the folder refused the batch; what fails once it holds the whole batch
  // concerns only what follows, and is a warning.
  SyncResult<void> write() {
    auto applied = apply_local(round, [this] { take(); });
    if (!applied && taken) {
      round.warn(log_text(applied.error()));
      return {};
    }
    // A batch with nothing to write never reached the folder's callback.
    if (applied && !taken) take();
    return applied;
  }
};

// The state the round comes to with publication `next`, whose map has `digest` (empty: the
// next round publishes anew whatever its map).
void advance_state(RoundContext& round, const NextPublication& next, std::string digest) {
  round.state.lamport = round.clock;
  round.state.gen = next.gen;
  round.state.last_nonce = next.nonce;
  round.state.published_digest = std::move(digest);
  round.state.remote_cache = take_remote_manifests(round);
  // The state keeps this list between rounds: a first sync's array of every file goes.
  utils::release(round.state.pending);
}

}  // namespace

SyncResult<void> apply_and_publish(RoundContext& round) {
  if (auto flags = set_executable_flags(round); !flags) return flags;
  if (round.receive_only) return apply_received(round);

  if (auto uploaded = upload_blobs(round); !uploaded) return uploaded;
  store_unwritten_contents(round);
  forget_dropped(round);
  if (auto copies = write_conflict_copies(round); !copies) return copies;

  const ChangedEntries changed = changed_entries(round);
  std::string digest = new_files_digest(round, changed);
  // The same map again would be a generation that tells nobody anything.
  const bool published_now = digest != round.state.published_digest;
  NextPublication next{round.state.gen, round.state.last_nonce};
  ApplyJournal* journal = published_now ? round.environment.journal : nullptr;
  if (published_now) next = next_publication(round);
  const bool writes = writes_folder(round);
  if (auto published = record_and_publish(round, journal, changed, next, published_now, writes); !published)
    return published;

  if (journal && writes) {
    // Stopped here, the batch never began, which the next round then knows for sure.
    if (auto noted = journal->note_began(next.gen); !noted) return std::unexpected(SyncError::local(noted.error()));
  }
  FolderBatch batch{round, journal, next};
  SyncResult<void> applied = batch.write();
  if (applied) {
    advance_state(round, next, std::move(digest));
    if (round.options.run_gc) collect_at_end(round, published_now);
    return {};
  }
  // A refused batch is recorded only when the folder is known to hold nothing newer than the
  // saved state. Recording it would settle the publications of earlier rounds that lost their
  // state, and the next round would take a file that may hold one of them for a file that
  // never saw them. Nor when the round rebased a file on those publications: the file would
  // be recorded as it stands, with none of the history they carried (a file this device first
  // published in such a round, with none at all), and a merge with it elsewhere would find no
  // version the two share. Left unrecorded, the next round meets it as a round that stopped
  // inside its batch.
  if (round.own_unsaved || round.rebased_to_write) return applied;
  take_new_files(round, unapplied_entries(round));
  // After a refused batch the next round publishes anew even if its map matches this one:
  // a round that writes those files and then loses its state must leave a newer
  // generation behind, or the next one could not tell that the folder may hold them.
  advance_state(round, next, std::string());
  // The state now describes what the folder holds: the record says so before the refused
  // publication goes out again, so that a service stopped before it saves the state neither
  // takes those publications for batches the folder may have taken nor guesses its files'
  // history.
  if (journal) note_batch_taken(round, *journal, next.gen, next.nonce);
  if (published_now) publish_recorded(round, changed);
  return applied;
}

}  // namespace drel::sync
