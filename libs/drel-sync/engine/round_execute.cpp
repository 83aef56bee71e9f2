// Phase two of the round: every plan becomes changes of file keys, local-only conflict
// copies and entries of the outcome. Nothing is written yet.
#include <algorithm>
#include <set>
#include <span>
#include <string_view>

#include "drel-sync/crypto/object_name.h"
#include "drel-sync/crypto/seal.h"
#include "drel-sync/engine/lineage.h"
#include "drel-sync/engine/round_context.h"
#include "drel-sync/engine/round_executor.h"
#include "drel-sync/engine/round_texts.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/merge/three_way.h"
#include "drel-utils/fill.h"

namespace drel::sync {
namespace detail {

SyncResult<void> Executor::download(const PathPlan& plan) {
  auto bytes = fetch_blob(round, plan.remote->hash);
  if (!bytes) return std::unexpected(bytes.error());
  // A missing blob was warned about; the key waits rather than take a version it can't hold.
  if (!*bytes) return {};
  if (plan.concurrent_with_own) {
    // The local file holds this device's own published version, which the incoming one
    // does not know of: keep it beside the file.
    auto mine = records.local(plan.path);
    if (!mine) return std::unexpected(mine.error());
    if (!*mine) return {};
    auto copy = records.keep_copy(plan.path, round.own, std::move(**mine));
    if (!copy) return std::unexpected(copy.error());
    round.outcome.conflicts.push_back({plan.path, {}, *copy});
  }
  if (auto added = records.add(plan.path, versions.version_taking(plan.path, *plan.remote), std::move(**bytes)); !added)
    return added;
  round.outcome.downloaded.push_back(plan.path);
  return {};
}

SyncResult<void> Executor::execute(const PathPlan& plan) {
  const std::string& key = plan.path;
  switch (plan.action) {
    case PathAction::Upload: {
      // The file is read when its content is stored, one at a time.
      auto rebased = rebase.rebase_on_unsettled(key);
      if (!rebased) return std::unexpected(rebased.error());
      if (auto added = rebase.add_own_local(key, std::move(*rebased)); !added) return added;
      round.outcome.uploaded.push_back(key);
      return {};
    }
    case PathAction::PublishDelete: {
      if (auto history = rebase.ours(key); !history) return std::unexpected(history.error());
      Entry deletion =
          plan.remote ? versions.deletion_retiring(key, *plan.remote) : versions.new_own(key, ContentHash());
      if (auto added = records.add(key, std::move(deletion)); !added) return added;
      round.outcome.deleted_remote.push_back(key);
      return {};
    }
    case PathAction::Download: return download(plan);
    case PathAction::DeleteLocal:
      if (auto added = records.add(key, versions.copy_of(*plan.remote, key), {}, UploadSource::None, true); !added)
        return added;
      round.outcome.deleted_local.push_back(key);
      return {};
    case PathAction::Adopt:
      // The folder holds the version already (put there by hand, or by a round that lost its
      // state).
      if (versions.older_edit_over_deletion(*plan.remote, key) && is_mergeable_path(key))
        return records.add(key, versions.version_taking(key, *plan.remote));
      return records.add(key, versions.copy_of(*plan.remote, key, true));
    case PathAction::Merge: return merges.merge(plan);
    case PathAction::MultiHead: return multi_head.merge(plan);
    case PathAction::ConflictCopy: {
      auto bytes = fetch_blob(round, plan.remote->hash);
      if (!bytes) return std::unexpected(bytes.error());
      if (!*bytes) return {};
      auto history = rebase.ours(key);
      if (!history) return std::unexpected(history.error());
      auto mine = records.local(key);
      if (!mine) return std::unexpected(mine.error());
      if (!*mine) return {};
      // The local bytes are a version the head replaced knowingly (a rename or restore of an
      // older file, made here without the head): the head's newer value keeps the key, and
      // this device's edit goes beside it, so an old value never wins over its replacement.
      if (lineage.head_replaced_local(key, *plan.remote, round.local_hashes.at(key), history->list))
        return merges.take_theirs_keep_local(plan, std::move(**bytes), std::move(**mine), history->list);
      return merges.conflict_copy(plan, std::move(**bytes), history->added);
    }
  }
  return {};
}

}  // namespace detail

namespace {

// Blob keys each plan will read, in plan order, each key once; marks[i] counts the keys
// scheduled up to and including plan i. A merge of several heads finds its bases as it
// goes; a base not scheduled here is signed when it is read.
void blob_schedule(RoundContext& round, std::vector<std::string>& keys, std::vector<std::size_t>& marks) {
  std::set<std::string> seen;
  auto schedule = [&](const std::optional<ContentHash>& hash) {
    if (!hash) return;
    std::string key = blob_key(object_name(round.files_key, *hash));
    if (seen.insert(key).second) keys.push_back(std::move(key));
  };
  detail::KeyLineage lineage{round};
  for (const PathPlan& plan : round.plans) {
    switch (plan.action) {
      case PathAction::Download:
      case PathAction::ConflictCopy: schedule(plan.remote->hash); break;
      case PathAction::Merge:
        if (!plan.remote->deleted) schedule(plan.remote->hash);
        schedule(lineage.merge_base_hash(plan));
        break;
      case PathAction::MultiHead:
        if (std::ranges::all_of(plan.heads, &Entry::deleted)) break;
        for (const Entry& head : plan.heads) {
          if (!head.deleted) schedule(head.hash);
        }
        schedule(lineage.base_hash(plan.path));
        break;
      default: break;
    }
    marks.push_back(keys.size());
  }
}

SyncResult<void> presign_gets(RoundContext& round, std::span<const std::string> keys) {
  std::vector<PlannedTransfer> batch;
  for (const std::string& key : keys) batch.push_back({PlannedTransfer::Kind::Get, key, {}});
  if (auto signed_ = round.backend.presign(batch); !signed_) return std::unexpected(SyncError::from(signed_.error()));
  round.presigned.insert(keys.begin(), keys.end());
  return {};
}

}  // namespace

const Manifest* RoundContext::own_publication() {
  if (own_opened) {
    auto manifest = read_opened_manifest(*own_opened, own, state.gen);
    if (manifest)
      own_newest = std::move(*manifest);
    else
      warn(utils::fill(round_text::kOwnManifestUnreadable, state.gen, log_text(manifest.error())));
    own_opened.reset();
  }
  return own_newest ? &*own_newest : nullptr;
}

const AncestryIndex& RoundContext::ancestry_index() {
  if (!ancestry) ancestry.emplace(manifests, own_publication(), own_unsaved, own_newer, own_between, batch_reach);
  return *ancestry;
}

SyncResult<std::optional<utils::Bytes>> read_local_as_scanned(RoundContext& round, const std::string& key) {
  auto path = round.keys->path_of(key);
  auto scanned = round.local_hashes.find(key);
  if (!path || scanned == round.local_hashes.end()) return std::optional<utils::Bytes>{};
  auto bytes = round.store.read_file(*path);
  if (!bytes) return std::unexpected(SyncError::local(bytes.error()));
  if (!*bytes || ContentHash::of(**bytes) != scanned->second) return std::optional<utils::Bytes>{};
  return std::move(*bytes);
}

SyncResult<std::optional<utils::Bytes>> fetch_blob(RoundContext& round, const ContentHash& hash, bool missing_is_news) {
  std::string name = object_name(round.files_key, hash);
  std::string key = blob_key(name);
  if (round.backend.wants_presign() && !round.presigned.contains(key)) {
    if (auto signed_ = presign_gets(round, std::span(&key, 1)); !signed_) return std::unexpected(signed_.error());
  }
  auto got = round.backend.get(key);
  if (!got) return std::unexpected(SyncError::from(got.error()));
  if (!*got) {
    if (missing_is_news) round.warn(utils::fill(round_text::kBlobMissing, name));
    return std::optional<utils::Bytes>{};
  }
  auto opened = open_blob(round.files_key, name, **got);
  if (!opened && opened.error().kind == CryptoError::Kind::NewerVersion) {
    return std::unexpected(SyncError::from(opened.error()));
  }
  if (!opened || ContentHash::of(*opened) != hash) {
    if (missing_is_news) round.warn(utils::fill(round_text::kBlobDamaged, name));
    return std::optional<utils::Bytes>{};
  }
  return std::optional<utils::Bytes>(std::move(*opened));
}

SyncResult<void> execute_plans(RoundContext& round) {
  std::vector<std::string> schedule;
  std::vector<std::size_t> marks;
  bool presign = round.backend.wants_presign();
  if (presign) blob_schedule(round, schedule, marks);
  std::size_t signed_up_to = 0;
  // Bounded before this round adds to it, by the saved state: a round that dies keeps that
  // state, so what it names must stay.
  if (round.environment.base_cache && !round.plans.empty()) round.environment.base_cache->prune(round.state.files);
  detail::Executor executor{round};
  round.changes.reserve(round.changes.size() + round.plans.size());
  for (std::size_t i = 0; i < round.plans.size(); ++i) {
    // When a plan needs a key not signed yet, the next hundred scheduled keys are signed in one
    // request: signing only up to this plan's keys would cost a request per download.
    while (presign && signed_up_to < marks[i]) {
      std::size_t end = std::min(schedule.size(), signed_up_to + kPresignBatch);
      auto batch = std::span(schedule).subspan(signed_up_to, end - signed_up_to);
      if (auto signed_ = presign_gets(round, batch); !signed_) return signed_;
      signed_up_to = end;
    }
    if (auto done = executor.execute(round.plans[i]); !done) return done;
  }
  return {};
}

}  // namespace drel::sync
