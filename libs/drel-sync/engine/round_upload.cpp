// The round's new contents go to the store, one at a time: read, sealed, put, forgotten. A
// blob the store already holds is left as it is only when nothing can have collected it before
// the manifest names it, and when the store gives it the size this device seals the content
// to: some stores leave the cut body of a failed put under the blob's name. What a round sets
// out to put is noted beside the state until it is stored, so that the next round puts it
// again even when the cut body has the right size; what it finds whole is never put again.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "drel-sync/crypto/object_name.h"
#include "drel-sync/crypto/seal.h"
#include "drel-sync/engine/round_context.h"
#include "drel-sync/engine/unfinished_puts.h"
#include "drel-sync/keys/store_keys.h"

namespace drel::sync {
namespace {

constexpr std::size_t kStatLimit = 32;
constexpr std::uint64_t kPresignedBytes = 32ull * 1024 * 1024;
constexpr std::int64_t kFreshBlobAge = 1800;
constexpr std::chrono::seconds kRecheckAfter{1800};

bool younger_than(std::uint64_t now, std::optional<std::int64_t> modified, std::int64_t age) {
  if (!modified) return false;
  std::int64_t since = *modified < 0 ? 0 : *modified;
  return static_cast<std::uint64_t>(since) > now ||
         now - static_cast<std::uint64_t>(since) < static_cast<std::uint64_t>(age);
}

// One distinct content to store, with the changes whose entries name it.
struct Upload {
  ContentHash hash;
  std::string key;
  std::vector<PathChange*> changes;
  // The size of the blob the store holds under `key`, when that blob may stand for the
  // content if it is whole: it is put only when the sealed content's size differs.
  std::optional<std::uint64_t> held_size;
  // The size of the content as sealed, once it was.
  std::optional<std::uint64_t> sealed_size;
};

// Which of `uploads` the store already holds: one stat each for a few, one listing for many.
SyncResult<std::map<std::string, ObjectEntry>> present_blobs(RoundContext& round, const std::vector<Upload>& uploads) {
  std::map<std::string, ObjectEntry> present;
  // Past a few, one listing costs less than a request per content.
  if (uploads.size() > kStatLimit) {
    auto listed = round.backend.list(blobs_prefix());
    if (!listed) return std::unexpected(SyncError::from(listed.error()));
    for (ObjectEntry& object : *listed) present.emplace(object.key, std::move(object));
    return present;
  }
  for (const Upload& upload : uploads) {
    auto stat = round.backend.stat(upload.key);
    if (!stat) return std::unexpected(SyncError::from(stat.error()));
    if (*stat) present.emplace(upload.key, std::move(**stat));
  }
  return present;
}

// The content of an upload, read now: a held merge result, or a local file that must still
// hold what the scan hashed. When no source holds it any more, its changes are dropped (their
// keys wait for the next round) and the result is none.
SyncResult<std::optional<utils::Bytes>> upload_content(RoundContext& round, Upload& upload) {
  for (PathChange* change : upload.changes) {
    if (change->upload == UploadSource::Written) {
      auto bytes = round.held->bytes(*change->write);
      if (!bytes) return std::unexpected(SyncError::local(bytes.error()));
      return std::optional<utils::Bytes>(std::move(*bytes));
    }
    auto bytes = read_local_as_scanned(round, change->path);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) continue;
    // The version this device publishes is the base of its next merges: kept before the store
    // may collect it while the device is away.
    if (round.environment.base_cache) {
      for (const PathChange* same : upload.changes) round.environment.base_cache->keep(same->path, **bytes);
    }
    return bytes;
  }
  for (PathChange* change : upload.changes) change->dropped = true;
  return std::optional<utils::Bytes>{};
}

// The upload sealed as it goes to the store; none when its content is gone, or when the store
// already holds a blob of the sealed size that may stand for it.
SyncResult<std::optional<utils::Bytes>> sealed_to_put(RoundContext& round, Upload& upload) {
  auto plain = upload_content(round, upload);
  if (!plain) return std::unexpected(plain.error());
  if (!*plain) return std::optional<utils::Bytes>{};
  std::string name = upload.key.substr(blobs_prefix().size());
  utils::Bytes sealed = seal_blob(round.files_key, name, **plain, round.deflate_allowed, *round.environment.random);
  plain->reset();
  upload.sealed_size = sealed.size();
  if (upload.held_size == sealed.size()) return std::optional<utils::Bytes>{};
  return std::optional<utils::Bytes>(std::move(sealed));
}

// The note of unfinished puts, kept by the caller beside the state. Reading it gives what
// earlier rounds left unfinished (none: unknown, so every content is put); `begin` adds, in one
// write, the contents this round is sure to put, `add` one more right before its put, `end`
// takes off what is now stored whole. A content found whole in the store is never noted: a
// later round would put it again, and a put that fails can leave a cut body in place of a
// whole blob other devices' manifests name.
class PutNote {
 public:
  explicit PutNote(UnfinishedPuts* note) : note_(note) {
    if (!note_) {
      earlier_.emplace();  // nothing kept, nothing known to be unfinished
      return;
    }
    auto read = note_->read();
    if (read) earlier_ = std::move(*read);
    holds_ = earlier_;
  }

  // Whether `hash` may have been left cut by an earlier round.
  bool unfinished(const ContentHash& hash) const { return !earlier_ || earlier_->contains(hash); }

  SyncResult<void> begin(const std::vector<Upload>& uploads) {
    if (!note_) return {};
    NotedPuts noted = earlier_.value_or(NotedPuts{});
    for (const Upload& upload : uploads) {
      if (!upload.held_size) noted.insert(upload.hash);
    }
    return write(std::move(noted));
  }

  SyncResult<void> add(const ContentHash& hash) {
    if (!note_ || (holds_ && holds_->contains(hash))) return {};
    NotedPuts noted = holds_.value_or(NotedPuts{});
    noted.insert(hash);
    return write(std::move(noted));
  }

  // A note that cannot be cleared only costs later rounds a put again.
  void end(const std::vector<Upload>& uploads) {
    if (!note_) return;
    NotedPuts left = earlier_.value_or(NotedPuts{});
    for (const Upload& upload : uploads) {
      if (!std::ranges::all_of(upload.changes, &PathChange::dropped)) left.erase(upload.hash);
    }
    if (left != holds_) (void)note_->write(left);
  }

 private:
  SyncResult<void> write(NotedPuts noted) {
    if (noted == holds_) return {};
    if (auto written = note_->write(noted); !written) return std::unexpected(SyncError::local(written.error()));
    holds_ = std::move(noted);
    return {};
  }

  UnfinishedPuts* note_;
  std::optional<NotedPuts> earlier_;
  std::optional<NotedPuts> holds_;  // what the note holds now, when known
};

// Stores contents one file at a time. Stores that sign their transfers get them signed in
// batches of at most 100 keys and 32 MiB of sealed bytes, the batch being what is held at once.
SyncResult<void> store_blobs(RoundContext& round, const std::vector<Upload*>& uploads, PutNote& note) {
  if (!round.backend.wants_presign()) {
    for (Upload* upload : uploads) {
      auto sealed = sealed_to_put(round, *upload);
      if (!sealed) return std::unexpected(sealed.error());
      if (!*sealed) continue;
      if (auto noted = note.add(upload->hash); !noted) return noted;
      if (auto put = round.backend.put(upload->key, **sealed); !put)
        return std::unexpected(SyncError::from(put.error()));
    }
    return {};
  }
  std::size_t next = 0;
  while (next < uploads.size()) {
    std::vector<std::pair<Upload*, utils::Bytes>> batch;
    std::uint64_t held = 0;
    for (; next < uploads.size() && batch.size() < kPresignBatch && (batch.empty() || held < kPresignedBytes); ++next) {
      auto sealed = sealed_to_put(round, *uploads[next]);
      if (!sealed) return std::unexpected(sealed.error());
      if (!*sealed) continue;
      if (auto noted = note.add(uploads[next]->hash); !noted) return noted;
      batch.emplace_back(uploads[next], std::move(**sealed));
      held += batch.back().second.size();
    }
    if (batch.empty()) continue;
    std::vector<PlannedTransfer> transfers;
    for (const auto& [upload, sealed] : batch) transfers.push_back({PlannedTransfer::Kind::Put, upload->key, sealed});
    if (auto signed_ = round.backend.presign(transfers); !signed_)
      return std::unexpected(SyncError::from(signed_.error()));
    for (const auto& [upload, sealed] : batch) {
      if (auto put = round.backend.put(upload->key, sealed); !put) return std::unexpected(SyncError::from(put.error()));
    }
  }
  return {};
}

// The round's distinct contents to store, in hash order; "pending" lists the keys they are for.
std::vector<Upload> distinct_uploads(RoundContext& round) {
  round.state.pending.clear();
  std::map<ContentHash, Upload> distinct;
  for (PathChange& change : round.changes) {
    if (change.upload == UploadSource::None) continue;
    round.state.pending.push_back(change.path);
    Upload& upload = distinct[change.entry.hash];
    upload.hash = change.entry.hash;
    upload.changes.push_back(&change);
  }
  std::vector<Upload> uploads;
  uploads.reserve(distinct.size());
  for (auto& [hash, upload] : distinct) {
    upload.key = blob_key(object_name(round.files_key, hash));
    uploads.push_back(std::move(upload));
  }
  return uploads;
}

// The contents whose references in a manifest of this round keep them from collection.
std::set<ContentHash> referenced_contents(const RoundContext& round) {
  std::set<ContentHash> referenced;
  for (const Manifest& manifest : round.manifests) {
    for (const auto& [key, entry] : manifest.files) {
      if (!entry.deleted) referenced.insert(entry.hash);
    }
  }
  return referenced;
}

// A long upload gives a collection elsewhere time to remove what was found present at the
// start: look again before the manifest references it. A blob of another size than the one
// stored or found is as good as gone.
SyncResult<void> store_lost_again(RoundContext& round, std::vector<Upload>& uploads, PutNote& note) {
  auto again = present_blobs(round, uploads);
  if (!again) return std::unexpected(again.error());
  std::vector<Upload*> lost;
  for (Upload& upload : uploads) {
    if (std::ranges::all_of(upload.changes, &PathChange::dropped)) continue;
    auto it = again->find(upload.key);
    if (it != again->end() && it->second.size == upload.sealed_size) continue;
    upload.held_size.reset();
    lost.push_back(&upload);
  }
  return store_blobs(round, lost, note);
}

}  // namespace

SyncResult<void> upload_blobs(RoundContext& round) {
  std::vector<Upload> uploads = distinct_uploads(round);
  if (uploads.empty()) return {};
  PutNote note(round.environment.unfinished_puts);
  // A blob some manifest of this round still references cannot be collected under us; any
  // other blob is trusted only while it is too young for a collection to have begun. Neither
  // is trusted when an earlier round may have left it cut.
  const std::set<ContentHash> referenced = referenced_contents(round);
  auto started = round.environment.clock->now_steady();
  auto present = present_blobs(round, uploads);
  if (!present) return std::unexpected(present.error());
  std::vector<Upload*> all;
  for (Upload& upload : uploads) {
    all.push_back(&upload);
    auto it = present->find(upload.key);
    if (it == present->end() || note.unfinished(upload.hash)) continue;
    if (referenced.contains(upload.hash) || younger_than(round.options.now, it->second.modified, kFreshBlobAge))
      upload.held_size = it->second.size;
  }
  present->clear();
  if (auto noted = note.begin(uploads); !noted) return noted;
  if (auto stored = store_blobs(round, all, note); !stored) return stored;
  if (round.environment.clock->now_steady() - started > kRecheckAfter) {
    if (auto stored = store_lost_again(round, uploads, note); !stored) return stored;
  }
  note.end(uploads);
  return {};
}

}  // namespace drel::sync
