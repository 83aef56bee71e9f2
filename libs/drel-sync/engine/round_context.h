#pragma once
// The working data of one round, shared by its reading, execution and publishing steps.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "drel-sync/engine/held_contents.h"
#include "drel-sync/engine/key_space.h"
#include "drel-sync/engine/local_history.h"
#include "drel-sync/engine/plan.h"
#include "drel-sync/engine/round.h"

namespace drel::sync {

// Transfers signed in one request to a store that signs them (the vendor service).
inline constexpr std::size_t kPresignBatch = 100;

// Where the content of a change's new blob comes from: nowhere, the local file (read again
// when it is stored, and still holding what the scan hashed), or the change's held write.
enum class UploadSource { None, LocalFile, Written };

// One planned change of a file key.
struct PathChange {
  std::string path;
  Entry entry;
  std::optional<HeldContents::Id> write;
  UploadSource upload = UploadSource::None;
  bool delete_local = false;
  // The local file changed after the scan before its content could be stored: the key
  // waits for the next round.
  bool dropped = false;
};

struct RoundContext {
  StorageBackend& backend;
  const LocalNamespace& space;
  LocalStore& store;
  RoundState& state;
  const RoundOptions& options;
  const RoundEnvironment& environment;
  const SecretKey& master;

  SecretKey files_key;
  std::string own;
  bool deflate_allowed = false;
  bool receive_only = false;
  std::optional<KeySpace> keys;

  LocalHashes local_hashes;
  // Contents waiting for the batch apply (downloads, merges, conflict copies).
  std::optional<HeldContents> held;
  std::set<std::string> oversized;
  std::vector<BlindPath> blind;
  std::vector<std::uint64_t> own_generations;
  std::string manifests_listed;  // manifests_fingerprint of the round's listing
  // Other devices' manifests first (they become the next round's cache), then this device's
  // versions it no longer remembers.
  std::vector<Manifest> manifests;
  std::vector<std::string> cached_devices_at_start;
  std::uint64_t clock = 0;
  // This device's newest manifest in the store, whole, when it reads and is this device's;
  // `own_unsaved` when its generation is newer than the saved one (the state of that round
  // was lost) and the folder may hold some of it.
  std::optional<Manifest> own_newest;
  // In place of `own_newest` when it is the publication of the saved state: opened, read
  // only when the ancestry index is built.
  std::optional<utils::Bytes> own_opened;
  // The store lists the newest one as the memo of the publication of the saved state knows
  // it: it is fetched only when the round has something to do.
  bool own_deferred = false;
  // The listing's entry of the newest one, when the store gave its size and time.
  std::optional<ObjectEntry> own_listed;
  bool own_unsaved = false;
  // Its generation is newer than the saved one, whether or not its batch began.
  bool own_newer = false;
  // This device's older publications after the saved state still in the store, oldest
  // first, when the newest is newer than the saved one.
  std::vector<Manifest> own_between;
  // The apply record names the saved state's publication: any newer one's batch never began.
  bool folder_known = false;
  // When the service died inside the batch of this device's newest publication, the saved
  // state being the one that batch began from: the keys whose step the folder is known to
  // have taken (true) or not (false), that publication's generation and the batch's steps.
  std::map<std::string, bool> batch_reach;
  std::uint64_t batch_writing = 0;
  std::vector<BatchStep> batch_steps;
  // This device's publications older than this one, newer than the saved state, never
  // reached the folder: their rounds stopped before their batches began.
  std::uint64_t first_reachable = 0;
  std::optional<AncestryIndex> ancestry;  // built when first needed
  // Keys whose local history claims this device's unsettled publication, whose content the
  // round keeps beside the file.
  std::set<std::string> unsettled_kept;
  // Keys whose local file already holds the unsettled publication it was rebased on, with
  // the history that makes true (kept if the folder refuses the batch).
  std::map<std::string, History> rebased_in_place;
  // Some file was rebased on those publications into a content the folder has yet to take.
  bool rebased_to_write = false;

  std::vector<PathPlan> plans;
  std::vector<std::string> held_back;
  std::vector<PathChange> changes;
  std::vector<std::pair<std::string, HeldContents::Id>> local_only_copies;  // key, content
  std::set<std::string> copy_keys;
  std::set<std::string> presigned;  // blob keys whose reads are signed
  RoundOutcome outcome;

  void warn(std::string text) { outcome.warnings.push_back(std::move(text)); }
  // `own_newest`, read from `own_opened` first when it waits there.
  const Manifest* own_publication();
  const AncestryIndex& ancestry_index();
};

// Phase one: header gate, urgent collection, local scan, manifests, plans and the guard.
SyncResult<void> read_and_plan(RoundContext& round);
// Phase two: every plan becomes changes, conflict copies and outcome entries.
SyncResult<void> execute_plans(RoundContext& round);
// The round's new contents to the store, before the manifest that names them.
SyncResult<void> upload_blobs(RoundContext& round);
// Local apply, uploads, the next manifest, the new state and the final collection.
SyncResult<void> apply_and_publish(RoundContext& round);

// The local file of a key, read again; none when it is gone or no longer holds what the scan
// hashed (the key then waits for the next round).
SyncResult<std::optional<utils::Bytes>> read_local_as_scanned(RoundContext& round, const std::string& key);

// Fetches and opens the blob of a content hash; none when it is missing or damaged, with a
// warning unless `missing_is_news` is false (a content read only as a hint, which may never
// have been stored). Storage errors and blobs of a newer format end the round.
SyncResult<std::optional<utils::Bytes>> fetch_blob(RoundContext& round, const ContentHash& hash,
                                                   bool missing_is_news = true);

}  // namespace drel::sync
