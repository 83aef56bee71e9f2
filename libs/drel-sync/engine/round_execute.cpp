// Phase two of the round: every plan becomes changes of file keys, local-only conflict
// copies and entries of the outcome. Nothing is written yet.
#include <algorithm>

#include <fmt/format.h>

#include "drel-sync/crypto/hash.h"
#include "drel-sync/crypto/object_name.h"
#include "drel-sync/crypto/seal.h"
#include "drel-sync/engine/conflict_copy.h"
#include "drel-sync/engine/conflict_names.h"
#include "drel-sync/engine/round_context.h"
#include "drel-sync/engine/round_texts.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/merge/three_way.h"

namespace drel::sync {
namespace {

constexpr std::size_t kPresignBatch = 100;

struct Executor {
  RoundContext& round;

  std::optional<std::string> base_hash(const std::string& key) const {
    auto it = round.state.files.find(key);
    if (it == round.state.files.end() || it->second.deleted) return std::nullopt;
    return it->second.hash;
  }

  Entry new_own(std::string hash, std::optional<std::string> base, std::vector<std::string> absorbed = {}) {
    bool deleted = hash.empty();
    return Entry{std::move(hash), std::move(base), deleted, ++round.clock, round.own, std::move(absorbed), false};
  }

  // What a new version that takes in `s` supersedes: s itself and, before it, what s
  // superseded. Passing the history on keeps knowledge transitive, so a device that merged
  // a merge is not taken for one that never saw the versions inside it.
  static std::vector<std::string> absorbing(const Entry& s) {
    std::vector<std::string> hashes = s.absorbed;
    if (s.base) hashes.push_back(*s.base);
    hashes.push_back(s.hash);
    return hashes;
  }

  Entry adopted(const Entry& remote, const std::string& key) const {
    Entry entry = remote;
    entry.base = base_hash(key);
    return entry;
  }

  // The local bytes of a key. The scan keeps only those of changed files; an unchanged one
  // is read again and must still hold what the scan hashed, else the key waits for the
  // next round (nullptr).
  SyncResult<const utils::Bytes*> local(const std::string& key) {
    if (auto it = round.local_bytes.find(key); it != round.local_bytes.end()) return &it->second;
    auto path = round.keys->path_of(key);
    if (!path) return nullptr;
    auto bytes = round.store.read_file(*path);
    if (!bytes) return std::unexpected(SyncError::local(bytes.error()));
    if (!*bytes || content_hash(**bytes) != round.local_hashes.at(key)) return nullptr;
    return &(round.local_bytes[key] = std::move(**bytes));
  }

  void add(std::string key, Entry entry, std::optional<utils::Bytes> write = {}, std::optional<utils::Bytes> upload = {},
           bool delete_local = false) {
    round.changes.push_back({std::move(key), std::move(entry), std::move(write), std::move(upload), delete_local});
  }

  // Picks a copy name for `content` from `device` and keeps the content as a local-only copy.
  SyncResult<std::string> keep_copy(const std::string& key, const std::string& device, const utils::Bytes& content) {
    auto name = conflict_copy_name(key, *round.keys, round.store, device, utc_date_text(round.options.now),
                                   content, round.copy_keys);
    if (!name) return name;
    round.copy_keys.insert(*name);
    round.local_only_copies.push_back({*name, content});
    return name;
  }

  SyncResult<void> conflict_copy(const PathPlan& plan, const utils::Bytes& remote_bytes) {
    const Entry& s = *plan.remote;
    auto ours = local(plan.path);
    if (!ours) return std::unexpected(ours.error());
    if (!*ours) return {};
    auto copy = keep_copy(plan.path, s.device, remote_bytes);
    if (!copy) return std::unexpected(copy.error());
    add(plan.path, new_own(round.local_hashes.at(plan.path), base_hash(plan.path), absorbing(s)), {}, **ours);
    round.outcome.uploaded.push_back(plan.path);
    round.outcome.conflicts.push_back({plan.path, {}, *copy});
    return {};
  }

  SyncResult<void> download(const PathPlan& plan) {
    auto bytes = fetch_blob(round, plan.remote->hash);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return {};
    if (plan.concurrent_with_own) {
      // The local file holds this device's own published version, which the incoming one
      // does not know of: keep it beside the file.
      auto ours = local(plan.path);
      if (!ours) return std::unexpected(ours.error());
      if (!*ours) return {};
      auto copy = keep_copy(plan.path, round.own, **ours);
      if (!copy) return std::unexpected(copy.error());
      round.outcome.conflicts.push_back({plan.path, {}, *copy});
    }
    add(plan.path, adopted(*plan.remote, plan.path), std::move(**bytes));
    round.outcome.downloaded.push_back(plan.path);
    return {};
  }

  // The base a merge starts from: normally the version this device held before; for a
  // version concurrent with this device's own publication, the base of that publication.
  std::optional<std::string> merge_base_hash(const PathPlan& plan) const {
    if (!plan.concurrent_with_own) return base_hash(plan.path);
    return round.state.files.at(plan.path).base;
  }

  SyncResult<std::optional<utils::Bytes>> fetch_optional(const std::optional<std::string>& hash) {
    if (!hash) return std::optional<utils::Bytes>{};
    return fetch_blob(round, *hash);
  }

  SyncResult<void> merge(const PathPlan& plan) {
    auto theirs = fetch_blob(round, plan.remote->hash);
    if (!theirs) return std::unexpected(theirs.error());
    if (!*theirs) return {};
    auto base = fetch_optional(merge_base_hash(plan));
    if (!base) return std::unexpected(base.error());
    auto local_bytes = local(plan.path);
    if (!local_bytes) return std::unexpected(local_bytes.error());
    if (!*local_bytes) return {};
    const utils::Bytes& ours = **local_bytes;
    std::optional<utils::ByteView> base_view;
    if (*base) base_view = utils::ByteView(**base);
    auto merged = merge_three_way(plan.path, base_view, ours, **theirs);
    if (!merged) return conflict_copy(plan, **theirs);
    utils::Bytes text = utils::to_bytes(merged->text);
    std::optional<utils::Bytes> write;
    if (text != ours) write = text;
    Entry entry = new_own(content_hash(text), base_hash(plan.path), absorbing(*plan.remote));
    add(plan.path, std::move(entry), std::move(write), std::move(text));
    round.outcome.merged.push_back(plan.path);
    if (!merged->conflicts.empty()) round.outcome.conflicts.push_back({plan.path, std::move(merged->conflicts), {}});
    return {};
  }

  SyncResult<void> multi_head(const PathPlan& plan) {
    const std::string& key = plan.path;
    auto b = base_hash(key);
    auto l = round.local_hashes.find(key);
    bool present = l != round.local_hashes.end();
    bool unchanged = present ? (b && *b == l->second) : !b;
    if (std::ranges::all_of(plan.heads, &Entry::deleted)) {
      if (!present) return {};
      if (unchanged) {
        add(key, adopted(plan.heads.front(), key), {}, {}, true);
        round.outcome.deleted_local.push_back(key);
      } else {
        auto bytes = local(key);
        if (!bytes) return std::unexpected(bytes.error());
        if (!*bytes) return {};
        add(key, new_own(l->second, b), {}, **bytes);
        round.outcome.uploaded.push_back(key);
      }
      return {};
    }
    std::vector<std::pair<const Entry*, utils::Bytes>> fetched;
    for (const Entry& head : plan.heads) {
      if (head.deleted) continue;
      auto bytes = fetch_blob(round, head.hash);
      if (!bytes) return std::unexpected(bytes.error());
      if (*bytes) fetched.emplace_back(&head, std::move(**bytes));
    }
    if (fetched.empty()) return {};
    bool start_from_head = !present || unchanged;
    utils::Bytes text;
    if (start_from_head) {
      text = fetched.front().second;
    } else {
      auto bytes = local(key);
      if (!bytes) return std::unexpected(bytes.error());
      if (!*bytes) return {};
      text = **bytes;
    }
    std::size_t first_rest = start_from_head ? 1 : 0;
    auto base = fetch_optional(b);
    if (!base) return std::unexpected(base.error());
    std::optional<utils::ByteView> base_view;
    if (*base) base_view = utils::ByteView(**base);

    bool merged_any = false;
    std::vector<MergeConflict> notes;
    std::vector<std::size_t> unmergeable;
    for (std::size_t i = first_rest; i < fetched.size(); ++i) {
      if (content_hash(fetched[i].second) == content_hash(text)) continue;
      auto merged = merge_three_way(key, base_view, text, fetched[i].second);
      if (!merged) {
        unmergeable.push_back(i);
        continue;
      }
      text = utils::to_bytes(merged->text);
      notes.insert(notes.end(), merged->conflicts.begin(), merged->conflicts.end());
      merged_any = true;
    }
    bool write_needed = !present || content_hash(text) != l->second;
    std::optional<utils::Bytes> write;
    if (write_needed) write = text;
    std::string hash = content_hash(text);
    if (!merged_any && unmergeable.empty() && hash == fetched.front().first->hash) {
      add(key, adopted(*fetched.front().first, key), std::move(write));
      round.outcome.downloaded.push_back(key);
      return {};
    }
    std::vector<std::string> absorbed;
    for (const auto& [head, bytes] : fetched) {
      auto history = absorbing(*head);
      absorbed.insert(absorbed.end(), history.begin(), history.end());
    }
    Entry entry = new_own(hash, b, std::move(absorbed));
    add(key, std::move(entry), std::move(write), std::move(text));
    (merged_any ? round.outcome.merged : round.outcome.uploaded).push_back(key);
    if (!notes.empty()) round.outcome.conflicts.push_back({key, std::move(notes), {}});
    for (std::size_t i : unmergeable) {
      auto copy = keep_copy(key, fetched[i].first->device, fetched[i].second);
      if (!copy) return std::unexpected(copy.error());
      round.outcome.conflicts.push_back({key, {}, *copy});
    }
    return {};
  }

  SyncResult<void> execute(const PathPlan& plan) {
    const std::string& key = plan.path;
    switch (plan.action) {
      case PathAction::Upload:
      {
        auto bytes = local(key);
        if (!bytes) return std::unexpected(bytes.error());
        if (!*bytes) return {};
        add(key, new_own(round.local_hashes.at(key), base_hash(key)), {}, **bytes);
        round.outcome.uploaded.push_back(key);
        return {};
      }
      case PathAction::PublishDelete:
        add(key, new_own("", base_hash(key)));
        round.outcome.deleted_remote.push_back(key);
        return {};
      case PathAction::Download:
        return download(plan);
      case PathAction::DeleteLocal:
        add(key, adopted(*plan.remote, key), {}, {}, true);
        round.outcome.deleted_local.push_back(key);
        return {};
      case PathAction::Adopt:
        add(key, adopted(*plan.remote, key));
        return {};
      case PathAction::Merge:
        return merge(plan);
      case PathAction::MultiHead:
        return multi_head(plan);
      case PathAction::ConflictCopy: {
        auto bytes = fetch_blob(round, plan.remote->hash);
        if (!bytes) return std::unexpected(bytes.error());
        if (!*bytes) return {};
        return conflict_copy(plan, **bytes);
      }
    }
    return {};
  }
};

// Blob keys each plan will read, in plan order, each key once; marks[i] counts the keys
// scheduled up to and including plan i.
void blob_schedule(RoundContext& round, std::vector<std::string>& keys, std::vector<std::size_t>& marks) {
  std::set<std::string> seen;
  auto schedule = [&](const std::optional<std::string>& hash) {
    if (!hash) return;
    std::string key = blob_key(object_name(round.files_key, *hash));
    if (seen.insert(key).second) keys.push_back(std::move(key));
  };
  Executor view{round};
  for (const PathPlan& plan : round.plans) {
    switch (plan.action) {
      case PathAction::Download:
      case PathAction::ConflictCopy:
        schedule(plan.remote->hash);
        break;
      case PathAction::Merge:
        schedule(plan.remote->hash);
        schedule(view.merge_base_hash(plan));
        break;
      case PathAction::MultiHead:
        if (std::ranges::all_of(plan.heads, &Entry::deleted)) break;
        for (const Entry& head : plan.heads) {
          if (!head.deleted) schedule(head.hash);
        }
        schedule(view.base_hash(plan.path));
        break;
      default:
        break;
    }
    marks.push_back(keys.size());
  }
}

}  // namespace

SyncResult<std::optional<utils::Bytes>> fetch_blob(RoundContext& round, const std::string& hash) {
  std::string name = object_name(round.files_key, hash);
  auto got = round.backend.get(blob_key(name));
  if (!got) return std::unexpected(SyncError::from(got.error()));
  if (!*got) {
    round.warn(fmt::format(fmt::runtime(round_text::kBlobMissing), name));
    return std::optional<utils::Bytes>{};
  }
  auto opened = open_blob(round.files_key, name, **got);
  if (!opened && opened.error().kind == CryptoError::Kind::NewerVersion) {
    return std::unexpected(SyncError::from(opened.error()));
  }
  if (!opened || content_hash(*opened) != hash) {
    round.warn(fmt::format(fmt::runtime(round_text::kBlobDamaged), name));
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
  Executor executor{round};
  for (std::size_t i = 0; i < round.plans.size(); ++i) {
    while (presign && signed_up_to < marks[i]) {
      std::size_t end = std::min(marks[i], signed_up_to + kPresignBatch);
      std::vector<PlannedTransfer> batch;
      for (std::size_t k = signed_up_to; k < end; ++k) batch.push_back({PlannedTransfer::Kind::Get, schedule[k], {}});
      if (auto signed_ = round.backend.presign(batch); !signed_) return std::unexpected(SyncError::from(signed_.error()));
      signed_up_to = end;
    }
    if (auto done = executor.execute(round.plans[i]); !done) return done;
  }
  return {};
}

}  // namespace drel::sync
