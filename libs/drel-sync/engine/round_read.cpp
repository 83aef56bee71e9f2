// Phase one of the round: it only reads, so every failure here leaves the store, the user
// folder and the sync state as they were.
#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "drel-platform/free_memory.h"
#include "drel-sync/crypto/hash.h"
#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/engine/batch_reach.h"
#include "drel-sync/engine/collect.h"
#include "drel-sync/engine/lineage.h"
#include "drel-sync/engine/local_history.h"
#include "drel-sync/engine/round_context.h"
#include "drel-sync/engine/round_texts.h"
#include "drel-sync/keys/file_categories.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/manifest.h"
#include "drel-sync/remote/levels.h"
#include "drel-sync/remote/meta.h"
#include "drel-utils/fill.h"
#include "drel-utils/release.h"
#include "drel-utils/sha256.h"

namespace drel::sync {
namespace {

// `manifest` with none of its entries: a publication's own versions that take part apart.
Manifest without_files(const Manifest& manifest) {
  return Manifest{manifest.device, manifest.gen, manifest.lamport, {}, manifest.nonce, manifest.prev};
}

constexpr std::uint64_t kMaxFileSize = 64ull * 1024 * 1024;
constexpr std::uint64_t kUrgentCollectAge = 3600;
constexpr std::size_t kMassDeleteMinimum = 20;
constexpr std::size_t kPathsBetweenReturns = 8192;

SyncError local_error(LocalError error) { return SyncError::local(std::move(error)); }

SyncResult<void> check_header(RoundContext& round) {
  auto got = round.backend.get(meta_key());
  if (!got) return std::unexpected(SyncError::from(got.error()));
  if (!*got) return std::unexpected(SyncError::not_initialized());
  auto meta = meta_from_json(utils::as_text(**got));
  if (!meta) return std::unexpected(SyncError::from(meta.error()));
  if (!verify_key_check(meta->check, round.master)) return std::unexpected(SyncError::from(CryptoError::wrong_key()));
  // A store a newer program reads differently can't be planned against; one it only writes
  // differently can still be read, but this device must not write into it.
  if (meta->read_level >= kFirstNewerLevel)
    return std::unexpected(SyncError::message(std::string(kNewerReadLevelText)));
  if (meta->write_level >= kFirstNewerLevel) round.outcome.note = std::string(kNewerWriteLevelText);
  round.receive_only = round.outcome.note.has_value() || round.options.receive_only;
  // Compressed blobs only where every reader of the store reads this format.
  round.deflate_allowed = meta->read_level == kOwnFormatLevel;
  return {};
}

void urgent_collection(RoundContext& round) {
  if (round.receive_only || !round.options.urgent_gc || round.options.account_not_active) return;
  auto deleted = collect_blob_garbage(round.backend, round.master, round.options.now, kUrgentCollectAge,
                                      round.cached_devices_at_start);
  // Only housekeeping: the round goes on without it.
  if (deleted)
    round.outcome.collected += deleted->size();
  else
    round.warn(utils::fill(round_text::kUrgentCollectFailed, log_text(deleted.error())));
}

void mark_oversized(RoundContext& round, const std::string& key, std::string_view warning) {
  round.warn(utils::fill(warning, round.keys->display_path(key)));
  round.oversized.insert(key);
}

SyncResult<void> scan_local(RoundContext& round) {
  LocalStore& store = round.store;
  round.keys.emplace(round.space, store.excluded_paths());
  auto scan = store.scan_files();
  if (!scan) return std::unexpected(local_error(scan.error()));
  round.blind = std::move(scan->blind);
  // Keys are their paths, or close to them.
  round.local_hashes.reserve(scan->paths.size(), scan->paths.bytes());
  std::size_t read = 0;
  for (std::string_view listed : scan->paths) {
    // A listing the store holds goes a path at a time as it is read, and now and then the
    // pages those paths held go back, so it shrinks as the hashes grow.
    if (++read % kPathsBetweenReturns == 0) platform::return_free_memory();
    std::string key = round.keys->key_of(listed);
    if (!round.keys->takes_part(key)) continue;
    if (round.keys->has_overlong_name(key)) {
      mark_oversized(round, key, round_text::kNameTooLong);
      continue;
    }
    std::string path = round.keys->path_of(key).value_or(std::string(listed));
    auto scanned = store.scan_file(path, kMaxFileSize);
    if (!scanned) return std::unexpected(local_error(scanned.error()));
    if (scanned->kind == ScannedFile::Kind::TooLarge) {
      mark_oversized(round, key, round_text::kFileTooLarge);
      continue;
    }
    if (scanned->kind == ScannedFile::Kind::Gone) continue;  // vanished since the listing
    // Only the hash stays: a file's bytes are read again when the round needs them (to
    // merge or to store it), so the round holds one file at a time however large the folder.
    round.local_hashes[key] = std::move(scanned->hash);
  }
  // The listing goes before the store is told, which may hand what the scan freed back.
  scan->paths = {};
  store.scan_finished();
  return {};
}

SyncResult<void> presign_reads(RoundContext& round, const std::vector<std::string>& keys) {
  if (!round.backend.wants_presign()) return {};
  for (std::size_t start = 0; start < keys.size(); start += kPresignBatch) {
    std::vector<PlannedTransfer> batch;
    for (std::size_t i = start; i < std::min(keys.size(), start + kPresignBatch); ++i) {
      batch.push_back({PlannedTransfer::Kind::Get, keys[i], {}});
    }
    if (auto signed_ = round.backend.presign(batch); !signed_) return std::unexpected(SyncError::from(signed_.error()));
  }
  return {};
}

// The clock passes every version seen, so this device's new versions order after them.
void raise_clock(RoundContext& round, const Manifest& manifest) {
  round.clock = std::max(round.clock, manifest.lamport);
  for (const auto& [key, entry] : manifest.files) round.clock = std::max(round.clock, entry.lamport);
}

// Reads one other device's newest readable manifest among its two newest generations.
SyncResult<void> read_device_manifest(RoundContext& round, const std::string& device,
                                      std::vector<std::uint64_t> generations) {
  std::ranges::sort(generations, std::greater<>());
  auto cached = round.state.remote_cache.find(device);
  for (std::size_t i = 0; i < std::min<std::size_t>(2, generations.size()); ++i) {
    std::uint64_t gen = generations[i];
    if (cached != round.state.remote_cache.end() && cached->second.gen == gen) {
      round.manifests.push_back(cached->second);
      return {};
    }
    auto got = round.backend.get(manifest_key(device, gen));
    if (!got) return std::unexpected(SyncError::from(got.error()));
    if (!*got) continue;
    auto manifest = read_manifest_in_place(round.files_key, device, gen, std::move(**got));
    if (manifest) {
      round.manifests.push_back(std::move(*manifest));
      return {};
    }
    // A damaged generation gives way to the one before it; a newer format is no damage, and
    // going on without that device's versions would plan as if it had none.
    if (manifest.error().kind == CryptoError::Kind::NewerVersion)
      return std::unexpected(SyncError::from(manifest.error()));
    round.warn(utils::fill(round_text::kManifestUnreadable, device, gen, log_text(manifest.error())));
  }
  return {};
}

// Whether a newer own manifest descends, through the "prev" links of the generations still
// in the store, from the one the saved state names. Rounds that published and then lost
// their state (the service died before saving it) leave such chains; a second installation
// under the same id never links to this one's nonce.
SyncResult<bool> links_to_saved(RoundContext& round, const Manifest& newest) {
  std::vector<std::uint64_t> lower = round.own_generations;
  std::ranges::sort(lower, std::greater<>());
  std::string wanted = newest.prev;
  for (std::uint64_t gen : lower) {
    if (wanted == round.state.last_nonce) return true;
    if (gen >= newest.gen || gen <= round.state.gen) continue;
    auto got = round.backend.get(manifest_key(round.own, gen));
    if (!got) return std::unexpected(SyncError::from(got.error()));
    if (!*got) continue;
    auto manifest = read_manifest(round.files_key, round.own, gen, **got);
    if (!manifest || manifest->nonce != wanted) continue;
    wanted = manifest->prev;
  }
  return wanted == round.state.last_nonce;
}

// A manifest under this device's id that this installation did not publish means another
// installation uses the same id.
SyncResult<bool> is_own_manifest(RoundContext& round, const Manifest& manifest, std::uint64_t gen) {
  const RoundState& state = round.state;
  if (gen < state.gen || gen == 0) return true;
  if (gen == state.gen) return manifest.nonce == state.last_nonce;
  return links_to_saved(round, manifest);
}

// The newest own manifest is the one the saved state published, and that state took the
// whole publication: every version in it is in the saved map, and its clock is no later than
// the saved one. Reading its map would add nothing the round does not have, so it is read only
// if the round needs the history (RoundContext::ancestry_index).
bool published_by_saved_state(const RoundContext& round, std::uint64_t gen, const utils::Bytes& opened) {
  const RoundState& state = round.state;
  return gen == state.gen && !state.published_digest.empty() && ends_with_nonce(opened, state.last_nonce);
}

// This device's publications between the saved one and the newest: rounds that published
// and lost their state one after another. The folder may hold any of them.
SyncResult<void> read_between_manifests(RoundContext& round, std::uint64_t newest) {
  if (!round.own_newer) return {};
  std::vector<std::uint64_t> between;
  for (std::uint64_t gen : round.own_generations) {
    if (gen > round.state.gen && gen < newest && gen >= round.first_reachable) between.push_back(gen);
  }
  std::ranges::sort(between);
  for (std::uint64_t gen : between) {
    auto got = round.backend.get(manifest_key(round.own, gen));
    if (!got) return std::unexpected(SyncError::from(got.error()));
    if (!*got) continue;
    auto manifest = read_manifest(round.files_key, round.own, gen, **got);
    if (manifest) round.own_between.push_back(std::move(*manifest));
  }
  return {};
}

// The listing's entry of this device's manifest of `gen`; none when the store gave no size
// or time to know the object by.
std::optional<ObjectEntry> listed_own(const std::vector<ObjectEntry>& listing, const RoundContext& round,
                                      std::uint64_t gen) {
  const std::string key = manifest_key(round.own, gen);
  auto it = std::ranges::find(listing, key, &ObjectEntry::key);
  if (it == listing.end() || it->size == 0 || !it->modified) return std::nullopt;
  return *it;
}

// Whether the memo tells that the newest own manifest, as listed now, is the publication of
// the saved state.
bool memo_knows_newest(const RoundContext& round, std::uint64_t gen, const std::optional<ObjectEntry>& listed) {
  const std::optional<OwnPublicationMemo>* memo = round.environment.own_publication;
  const RoundState& state = round.state;
  return memo && *memo && listed && (*memo)->gen == gen && (*memo)->listed == *listed && gen == state.gen &&
         (*memo)->nonce == state.last_nonce && !state.published_digest.empty();
}

void remember_own(RoundContext& round, std::uint64_t gen, const std::optional<ObjectEntry>& listed) {
  std::optional<OwnPublicationMemo>* memo = round.environment.own_publication;
  if (!memo) return;
  if (listed)
    *memo = OwnPublicationMemo{gen, round.state.last_nonce, *listed};
  else
    memo->reset();
}

// `may_defer` lets the memo spare the read until the round knows it has something to do.
SyncResult<void> read_own_manifest(RoundContext& round, bool may_defer) {
  if (round.own_generations.empty()) return {};
  std::uint64_t gen = *std::ranges::max_element(round.own_generations);
  const std::optional<ObjectEntry>& listed = round.own_listed;
  if (may_defer && memo_knows_newest(round, gen, listed)) {
    round.own_deferred = true;
    return {};
  }
  auto got = round.backend.get(manifest_key(round.own, gen));
  if (!got) return std::unexpected(SyncError::from(got.error()));
  if (!*got) return {};
  auto opened = open_manifest_in_place(round.files_key, round.own, gen, std::move(**got));
  got->reset();
  const bool saved = opened && published_by_saved_state(round, gen, *opened);
  remember_own(round, gen, saved ? listed : std::nullopt);
  if (saved && may_defer && listed) {
    // Known now as the memo knows it: a round that turns out to have nothing to do does not
    // hold it beside the saved map, and one that has is given it again as listed.
    round.own_deferred = true;
    return {};
  }
  if (saved) {
    round.own_opened = std::move(*opened);
    return {};
  }
  auto manifest =
      opened ? read_opened_manifest(*opened, round.own, gen) : CryptoResult<Manifest>(std::unexpected(opened.error()));
  if (!manifest) {
    round.warn(utils::fill(round_text::kOwnManifestUnreadable, gen, log_text(manifest.error())));
    return {};
  }
  auto own = is_own_manifest(round, *manifest, gen);
  if (!own) return std::unexpected(own.error());
  // Two installations publishing under one id would overwrite each other's versions.
  if (!*own) return std::unexpected(SyncError::device_id_in_use(round.own));
  raise_clock(round, *manifest);
  round.own_newer = gen > round.state.gen;
  round.own_unsaved = round.own_newer && !round.folder_known;
  if (auto between = read_between_manifests(round, gen); !between) return between;
  if (gen == round.state.gen) {
    // Versions this device published but no longer remembers take part as remote versions.
    Manifest forgotten = without_files(*manifest);
    for (const auto& item : manifest->files) {
      if (!round.state.files.contains(item.first)) forgotten.files.insert(forgotten.files.end(), item);
    }
    if (!forgotten.files.empty()) round.manifests.push_back(std::move(forgotten));
  }
  round.own_newest = std::move(*manifest);
  return {};
}

bool is_below(const std::string& path, const std::string& blind) {
  return blind.empty() || path == blind || (path.starts_with(blind) && path[blind.size()] == '/');
}

// What the folder holds for a key now, as the scan found it: none when the scan could not
// see it.
std::optional<std::optional<ContentHash>> scanned_now(const RoundContext& round, const std::string& key) {
  if (round.oversized.contains(key)) return std::nullopt;
  auto path = round.keys->path_of(key);
  if (!path) return std::nullopt;
  for (const BlindPath& blind : round.blind) {
    if (is_below(*path, blind.path)) return std::nullopt;
  }
  auto hash = round.local_hashes.find(key);
  if (hash == round.local_hashes.end()) return std::optional<ContentHash>{};
  return std::optional<ContentHash>(hash->second);
}

// What the batch of `record` was to write that some file of the folder held already when it
// began: its user could have copied such a content into place without the batch.
std::set<ContentHash> held_before(const ApplyRecord& record) {
  std::set<ContentHash> written;
  for (const BatchStep& step : record.batch) {
    if (step.after) written.insert(*step.after);
  }
  std::set<ContentHash> held;
  for (const auto& [key, entry] : record.files) {
    if (!entry.deleted && written.contains(entry.hash)) held.insert(entry.hash);
  }
  return held;
}

// The service died inside the batch of the publication `writing`, which began from the saved
// state: how far the batch got, where the folder shows it. Only when that publication is the
// one this device made after the saved state that may have reached the folder: the batch of
// an earlier one is not recorded.
void take_batch_reach(RoundContext& round, ApplyJournal& journal, const ApplyRecordHead& known) {
  const std::uint64_t writing = *known.writing;
  bool only = std::ranges::all_of(round.own_generations, [&](std::uint64_t gen) {
    return gen <= round.state.gen || gen == writing || gen < round.first_reachable;
  });
  if (!only) return;
  auto read = journal.read();
  if (!read || !*read || head_of(**read) != known) return;
  // The note of a batch begun goes down before the folder is touched: where the record says
  // it would, a note that names another publication, or none, says this batch never began.
  // Otherwise the folder tells what it can.
  if ((*read)->begin_noted && journal.began() != writing) {
    // The folder took no step of the batch, and held what its kept steps name.
    for (const BatchStep& step : (*read)->batch) round.batch_reach[step.key] = step.kind == BatchStep::Kind::Kept;
  } else {
    const std::set<ContentHash> had = held_before(**read);
    round.batch_reach = batch_reach((*read)->batch, [&](const std::string& key) { return scanned_now(round, key); },
                                    [&](const ContentHash& content) { return had.contains(content); });
  }
  round.batch_writing = writing;
  round.batch_steps = std::move((*read)->batch);
}

// A round that died after the folder took its publication's batch, before the state was
// saved, left a record of what the state became: the round goes on from there (and what it
// publishes links to that record's publication). A record of another device, or of a
// generation newer than any this store holds, is not trusted. The folder is
// known to hold no part of a newer publication when the record describes the saved state
// and names no batch under way.
void take_apply_record(RoundContext& round) {
  ApplyJournal* journal = round.environment.journal;
  if (!journal) return;
  // Its head tells all unless the record is newer than the saved state: only then is its
  // map read.
  auto head = journal->read_head();
  if (!head) return;
  RoundState& state = round.state;
  // No record ever written: no batch of a publication ever began.
  if (!*head) {
    round.folder_known = state.gen == 0;
    return;
  }
  if ((*head)->device != round.own) return;
  ApplyRecordHead known = std::move(**head);
  bool reached = std::ranges::any_of(round.own_generations, [&](std::uint64_t gen) { return gen >= known.gen; });
  if (known.gen > state.gen && reached) {
    auto read = journal->read();
    if (!read || !*read || head_of(**read) != known) return;
    auto& record = *read;
    state.files = std::move(record->files);
    state.gen = record->gen;
    state.last_nonce = record->nonce;
    state.lamport = std::max(state.lamport, record->lamport);
    state.published_digest.clear();  // publish again rather than trust a digest of another map
  }
  // The record goes down before its publication: one the store does not hold never went out,
  // and its batch never began. The folder then holds the record's state, unless an older
  // lost round may have reached it (the record of its batch was replaced by this one's).
  const bool began =
      known.writing && std::ranges::find(round.own_generations, *known.writing) != round.own_generations.end();
  const bool describes_saved = known.gen == state.gen && known.nonce == state.last_nonce;
  round.folder_known = describes_saved && !began && (!known.writing || known.from_known);
  if (!began || !describes_saved) return;
  // Publications between the saved state and a batch that began from a folder known to hold
  // that state never reached it.
  if (known.from_known) round.first_reachable = *known.writing;
  take_batch_reach(round, *journal, known);
}

// The keys this device's publication `published` holds otherwise than the saved map, among
// those that take part, each with the two entries (none: no entry).
using ChangedByPublication = std::vector<std::tuple<std::string, const Entry*, const Entry*>>;

ChangedByPublication changed_by(const RoundContext& round, const Manifest& published) {
  ChangedByPublication changed;
  const FileMap& saved = round.state.files;
  auto note = [&](const std::string& key) {
    if (!round.keys->takes_part(key)) return;
    const Entry* before = nullptr;
    if (auto it = saved.find(key); it != saved.end()) before = &it->second;
    const Entry* after = entry_in(published, key);
    if (!before || !after || *before != *after) changed.emplace_back(key, before, after);
  };
  for (const auto& [key, entry] : published.files) note(key);
  for (const auto& [key, entry] : saved) {
    if (!published.files.contains(key)) note(key);
  }
  return changed;
}

// The saved entry for the key of a step that never ran, when the content the folder held then
// is one the saved state does not name (an edit, or a new file, that the lost round took in):
// that content, as this device's version made from the saved one. The publication named it
// among the versions it took in, and the round stored it before publishing. Without this
// entry a later edit of the file would claim nothing of that history, and a device holding
// the publication's version could not tell which of the two is the newer.
std::optional<Entry> untaken_edit_source(const RoundContext& round, const BatchStep& step, const Entry* saved) {
  if (step.kind == BatchStep::Kind::Kept || !step.before) return std::nullopt;
  if (saved && !saved->deleted && saved->hash == *step.before) return std::nullopt;
  // A file made anew after this device deleted it still comes after the deleted line: without
  // it, versions made before the deletion would look unrelated to the new file's.
  History line = saved ? lineage_through(*saved) : History{};
  line.push_back(*step.before);
  return unwritten_local_entry(*step.before, line, saved, round.own);
}

// Where the folder shows how far the batch of this device's newest publication got, each key
// whose step is known to have run descends from the version that publication holds, as after
// a complete round: the saved map takes it. When that is known of every key the publication
// changed, one way or the other, the folder holds the publication's versions of some and the
// saved ones of the rest, and the round goes on from that publication as the state the folder
// is in; its versions the folder never took take part as versions this device no longer
// remembers. The next record then describes the folder as it is, and a round that loses its
// state after this one leaves no doubt about this publication.
void settle_reached_batch(RoundContext& round) {
  if (round.batch_reach.empty() || !round.own_newest || round.own_newest->gen != round.batch_writing ||
      !round.own_between.empty())
    return;
  const Manifest& published = *round.own_newest;
  std::map<std::string_view, const BatchStep*> steps;
  for (const BatchStep& step : round.batch_steps) steps[step.key] = &step;
  // The step of a key, when the publication's entry is what it wrote.
  auto step_of = [&](const std::string& key, const Entry* after) -> const BatchStep* {
    auto it = steps.find(key);
    if (it == steps.end()) return nullptr;
    const BatchStep& step = *it->second;
    bool wrote = step.after ? after && !after->deleted && after->hash == *step.after : !after || after->deleted;
    return wrote ? &step : nullptr;
  };
  // A version gone from its path whose bytes stand at another path, where they show a step
  // that never ran, may have been moved there after the batch took both: a rename the folder's
  // bytes can't tell from the one step that ran. Settling on either reading, a deletion of the
  // moved bytes would go out and the other path would give way to its remote deletion.
  std::set<ContentHash> shown_not_taken;
  for (const BatchStep& step : round.batch_steps) {
    auto reach = round.batch_reach.find(step.key);
    auto local = round.local_hashes.find(step.key);
    if (reach != round.batch_reach.end() && !reach->second && step.before && local != round.local_hashes.end() &&
        local->second == *step.before)
      shown_not_taken.insert(*step.before);
  }
  const ChangedByPublication changed = changed_by(round, published);
  auto moved_away = [&](const std::string& key, const Entry* after) {
    return after && !after->deleted && round.local_hashes.find(key) == round.local_hashes.end() &&
           shown_not_taken.contains(after->hash);
  };
  bool whole = true;
  std::map<std::string, Entry> edit_sources;
  Manifest untaken = without_files(published);
  for (const auto& [key, before, after] : changed) {
    auto reach = round.batch_reach.find(key);
    const BatchStep* step = step_of(key, after);
    if (!step || reach == round.batch_reach.end() || (reach->second && moved_away(key, after))) {
      whole = false;
      continue;
    }
    if (!reach->second) {
      if (after) untaken.files[key] = *after;
      if (auto entry = untaken_edit_source(round, *step, before)) edit_sources[key] = std::move(*entry);
    } else if (after) {
      round.state.files[key] = *after;
    } else {
      round.state.files.erase(key);
    }
  }
  if (!whole) return;
  for (auto& [key, entry] : edit_sources) round.state.files[key] = std::move(entry);
  RoundState& state = round.state;
  state.gen = published.gen;
  state.last_nonce = published.nonce;
  state.lamport = std::max(state.lamport, published.lamport);
  state.published_digest.clear();  // the map is no longer the one published
  round.own_newer = false;
  round.own_unsaved = false;
  round.folder_known = true;
  round.batch_reach.clear();
  if (!untaken.files.empty()) round.manifests.push_back(std::move(untaken));
}

SyncResult<void> read_manifests(RoundContext& round) {
  auto listed = round.backend.list(devices_prefix());
  if (!listed) return std::unexpected(SyncError::from(listed.error()));
  round.manifests_listed = manifests_fingerprint(round.files_key, *listed);
  std::map<std::string, std::vector<std::uint64_t>> generations;
  for (const ObjectEntry& object : *listed) {
    if (auto parsed = parse_manifest_key(object.key)) generations[parsed->device].push_back(parsed->gen);
  }
  if (auto own = generations.find(round.own); own != generations.end()) {
    round.own_generations = std::move(own->second);
    generations.erase(own);
  }
  take_apply_record(round);
  std::vector<std::string> reads;
  for (const auto& [device, gens] : generations) reads.push_back(manifest_key(device, std::ranges::max(gens)));
  if (!round.own_generations.empty()) reads.push_back(manifest_key(round.own, std::ranges::max(round.own_generations)));
  if (auto signed_ = presign_reads(round, reads); !signed_) return signed_;

  for (auto& [device, gens] : generations) {
    if (auto read = read_device_manifest(round, device, gens); !read) return read;
  }
  round.clock = round.state.lamport;
  for (const Manifest& manifest : round.manifests) raise_clock(round, manifest);
  if (!round.own_generations.empty())
    round.own_listed = listed_own(*listed, round, std::ranges::max(round.own_generations));
  if (auto own = read_own_manifest(round, true); !own) return own;
  settle_reached_batch(round);
  return {};
}

// Files below a folder the scan could not see into are unknown, not deleted: their plans
// wait and their last synced versions stay published.
void drop_blind_plans(RoundContext& round) {
  if (round.blind.empty()) return;
  std::vector<bool> reported(round.blind.size(), false);
  auto hidden_by = [&](const std::string& key) -> std::optional<std::size_t> {
    auto path = round.keys->path_of(key);
    if (!path) return std::nullopt;
    for (std::size_t i = 0; i < round.blind.size(); ++i) {
      if (is_below(*path, round.blind[i].path)) return i;
    }
    return std::nullopt;
  };
  for (const auto& [key, entry] : round.state.files) {
    if (auto i = hidden_by(key)) reported[*i] = true;
  }
  std::erase_if(round.plans, [&](const PathPlan& plan) {
    auto i = hidden_by(plan.path);
    if (i) reported[*i] = true;
    return i.has_value();
  });
  for (std::size_t i = 0; i < round.blind.size(); ++i) {
    if (!reported[i]) continue;
    std::string_view text =
        round.blind[i].kind == BlindPath::Kind::Link ? round_text::kBlindLink : round_text::kBlindUnreadable;
    round.warn(utils::fill(text, round.blind[i].path));
  }
}

// Whether any key's local content differs from its saved entry.
bool has_local_changes(const LocalHashes& local, const FileMap& saved) {
  auto local_it = local.begin();
  auto saved_it = saved.begin();
  while (local_it != local.end() || saved_it != saved.end()) {
    if (saved_it == saved.end() || (local_it != local.end() && local_it->first < saved_it->first)) return true;
    if (local_it == local.end() || saved_it->first < local_it->first) {
      if (!saved_it->second.deleted) return true;
      ++saved_it;
      continue;
    }
    if (saved_it->second.deleted || local_it->second != saved_it->second.hash) return true;
    ++local_it;
    ++saved_it;
  }
  return false;
}

void plan(RoundContext& round) {
  std::set<std::string> overlong;
  KeyFilter filter = [&](const std::string& key) {
    if (!round.keys->takes_part(key) || round.oversized.contains(key)) return false;
    if (round.keys->has_overlong_name(key)) {
      overlong.insert(key);
      return false;
    }
    return true;
  };
  // The own publication only tells about local contents that differ from the saved ones: a
  // round without any is planned without reading it.
  OwnPublications own_published;
  if (has_local_changes(round.local_hashes, round.state.files))
    own_published = OwnPublications{round.own_publication(), round.own_between};
  round.plans =
      plan_path_actions(round.local_hashes, round.state.files, round.manifests, filter, round.own, own_published);
  for (const std::string& key : overlong) {
    round.warn(utils::fill(round_text::kNameTooLong, round.keys->display_path(key)));
  }
  drop_blind_plans(round);
  // A receive-only round changes nothing in the store: what would publish waits for a round that may.
  if (!round.receive_only) return;
  std::erase_if(round.plans, [&](const PathPlan& plan) {
    bool receivable = plan.action == PathAction::Download || plan.action == PathAction::DeleteLocal ||
                      plan.action == PathAction::Adopt;
    if (!receivable) round.held_back.push_back(plan.path);
    return !receivable;
  });
}

// Plans the round, reading the own manifest the memo spared as soon as the round needs it:
// before planning when local changes are planned against it, after planning when there is
// anything to do. When the store no longer holds it as listed, the round is planned again
// from what it holds.
SyncResult<void> plan_reading_own(RoundContext& round) {
  if (round.own_deferred && has_local_changes(round.local_hashes, round.state.files)) {
    round.own_deferred = false;
    if (auto read = read_own_manifest(round, false); !read) return read;
  }
  const std::size_t warned_before = round.outcome.warnings.size();
  plan(round);
  if (!round.own_deferred || round.plans.empty()) return {};
  round.own_deferred = false;
  const std::size_t planned_warnings = round.outcome.warnings.size();
  if (auto read = read_own_manifest(round, false); !read) return read;
  if (round.own_opened) return {};
  auto& warnings = round.outcome.warnings;
  warnings.erase(warnings.begin() + static_cast<std::ptrdiff_t>(warned_before),
                 warnings.begin() + static_cast<std::ptrdiff_t>(planned_warnings));
  round.held_back.clear();
  plan(round);
  return {};
}

SyncResult<void> mass_deletion_guard(const RoundContext& round) {
  if (round.options.deletions_confirmed) return {};
  // A deletion published again over a version it retires was confirmed when it was made.
  // A merge over a file deleted here takes out of it every row and key the other side did not change.
  auto merged_over_local_deletion = [&](const PathPlan& p) {
    if (p.action != PathAction::Merge && p.action != PathAction::MultiHead) return false;
    auto saved = round.state.files.find(p.path);
    return !round.local_hashes.contains(p.path) && saved != round.state.files.end() && !saved->second.deleted;
  };
  std::size_t deletions = static_cast<std::size_t>(std::ranges::count_if(round.plans, [&](const PathPlan& p) {
    return (p.action == PathAction::PublishDelete && !p.remote) || merged_over_local_deletion(p);
  }));
  std::size_t synced = static_cast<std::size_t>(std::ranges::count_if(
      round.state.files, [&](const auto& item) { return !item.second.deleted && round.keys->takes_part(item.first); }));
  // Most synced files gone at once looks more like an emptied or lost folder than the user's
  // intent, and publishing it would delete them everywhere: the user confirms first.
  if (2 * deletions > synced && deletions > kMassDeleteMinimum) {
    return std::unexpected(SyncError::mass_deletion_halt({deletions, synced}));
  }
  return {};
}

}  // namespace

SyncResult<void> read_and_plan(RoundContext& round) {
  if (auto header = check_header(round); !header) return header;
  urgent_collection(round);
  if (auto scanned = scan_local(round); !scanned) return scanned;
  if (auto read = read_manifests(round); !read) return read;
  if (auto planned = plan_reading_own(round); !planned) return planned;
  return mass_deletion_guard(round);
}

}  // namespace drel::sync
