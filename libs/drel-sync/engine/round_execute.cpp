// Phase two of the round: every plan becomes changes of file keys, local-only conflict
// copies and entries of the outcome. Nothing is written yet.
//
// Every entry this device writes records no more history than its content has: a merge
// starts only from a version both sides are known to descend from, and where that is in
// doubt the two versions are kept apart as a conflict copy instead.
#include <algorithm>

#include "drel-sync/crypto/hash.h"
#include "drel-sync/crypto/object_name.h"
#include "drel-sync/crypto/seal.h"
#include "drel-sync/engine/conflict_copy.h"
#include "drel-sync/engine/conflict_names.h"
#include "drel-sync/engine/lineage.h"
#include "drel-sync/engine/round_context.h"
#include "drel-sync/engine/round_texts.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/merge/three_way.h"
#include "drel-utils/fill.h"
#include "drel-utils/sha256.h"

namespace drel::sync {
namespace {

constexpr std::size_t kPresignBatch = 100;

// A version's history followed by its own hash: everything it descends from, itself last.
History lineage_through(const Entry& entry) {
  History list = history_of(entry);
  append_new(list, entry.hash);
  return list;
}

struct Executor {
  RoundContext& round;

  const Entry* saved(const std::string& key) const {
    auto it = round.state.files.find(key);
    return it == round.state.files.end() ? nullptr : &it->second;
  }

  std::optional<std::string> base_hash(const std::string& key) const {
    const Entry* b = saved(key);
    if (!b || b->deleted) return std::nullopt;
    return b->hash;
  }

  const std::string* local_hash(const std::string& key) const {
    auto it = round.local_hashes.find(key);
    return it == round.local_hashes.end() ? nullptr : &it->second;
  }

  // The local file's history without side effects (for signing reads ahead).
  LocalHistory peek_ours(const std::string& key) {
    return local_history(key, saved(key), local_hash(key), round.ancestry_index());
  }

  // The local file's history. When it is uncertain whether the file descends from this
  // device's own unsettled publication, that publication's content is kept beside the file
  // (once), so claiming it loses nothing either way; without its blob, it is not claimed.
  SyncResult<LocalHistory> ours(const std::string& key) {
    LocalHistory history = peek_ours(key);
    if (!history.uncertain || !history.unsettled || history.unsettled->deleted) return history;
    if (round.unsettled_kept.contains(key)) return history;
    auto bytes = fetch_blob(round, history.unsettled->hash);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return local_history(key, saved(key), local_hash(key), round.ancestry_index(), false);
    auto copy = keep_copy(key, round.own, std::move(**bytes));
    if (!copy) return std::unexpected(copy.error());
    round.unsettled_kept.insert(key);
    round.outcome.conflicts.push_back({key, {}, *copy});
    return history;
  }

  // The local file of a key whose round published a version M of it and then lost its
  // state, before or inside its batch: the file is the content that round read, or was
  // edited since from that content or (if the batch got that far) from M, and nothing tells
  // which. Claiming M's history could let a later merge take values the file merely kept
  // from before M for changes of its own; claiming only the saved version's would let
  // values M already holds (another device's, or what the lost round itself took in) look
  // like changes against newer versions made from M. M merged into the file from the newest
  // version both certainly descend from holds M's changes either way (the local edits win
  // where both changed a value), so that content may claim M; for the very content the lost
  // round read, that is M itself. Several such rounds in a row are taken in the order they
  // ran. None when the key's files don't merge, no shared version can be trusted or a content
  // is missing: the caller then keeps M beside the file or the file beside another version.
  struct Rebased {
    utils::Bytes text;
    LocalHistory history;
  };
  SyncResult<std::optional<Rebased>> rebase_on_unsettled(const std::string& key) {
    const std::string* l = local_hash(key);
    if (!l || !is_mergeable_path(key) || round.unsettled_kept.contains(key)) return std::nullopt;
    LocalHistory certain = local_history(key, saved(key), l, round.ancestry_index(), false);
    // Oldest first: each lost round read the folder after the ones before it, so the folder
    // may hold any of them and each later one may have taken the earlier ones in.
    std::vector<const Entry*> targets = certain.rebase_on;
    if (targets.empty()) return std::nullopt;
    auto mine = local(key);
    if (!mine) return std::unexpected(mine.error());
    if (!*mine) return std::nullopt;
    utils::Bytes text = **mine;
    std::size_t done = 0;
    for (const Entry* target : targets) {
      auto theirs = fetch_blob(round, target->hash);
      if (!theirs) return std::unexpected(theirs.error());
      if (!*theirs) break;
      // Without a version both certainly descend from, the file's values could not be told
      // from the target's older ones. A version made from this very content has it as its
      // base, and its bytes are the file's. When the two share no version at all, this device
      // had none before the lost round: the target is what that round read merged with other
      // devices' versions, and the file was made from one of the two, so its values are the
      // newer wherever both hold one and a merge without a base keeps the rest. (Published
      // alone, the file would share nothing with versions made from the target, and a merge
      // elsewhere would keep their older values over the file's.) Not when the folder may
      // hold a lost version that is kept beside the file instead (an uncertain history).
      MergeBase common = find_merge_base(certain.list, lineage_through(*target));
      bool unrelated = common.kind == MergeBase::Kind::None;
      if (common.kind == MergeBase::Kind::Uncertain || (unrelated && certain.uncertain)) break;
      auto base = common.kind == MergeBase::Kind::Found && common.hash == *l
                      ? SyncResult<BaseBytes>(BaseBytes{true, **mine})
                      : base_bytes(common);
      if (!base) return std::unexpected(base.error());
      if (!base->usable) break;
      auto merged = merge_three_way(key, view_of(base->bytes), text, **theirs);
      if (!merged) break;
      if (!merged->conflicts.empty()) round.outcome.conflicts.push_back({key, std::move(merged->conflicts), {}});
      text = utils::to_bytes(merged->text);
      append_new(certain.list, lineage_through(*target));
      append_new(certain.added, lineage_through(*target));
      // What the file itself may claim, should the folder refuse the rebased content.
      if (text == **mine) round.rebased_in_place[key] = certain.list;
      ++done;
    }
    if (done == 0) return std::nullopt;
    certain.uncertain = false;
    certain.unsettled = nullptr;
    certain.rebase_on.clear();
    return Rebased{std::move(text), std::move(certain)};
  }

  // This device's version of a key that takes no other version in: the local file, or its
  // rebased content (written to the folder with the batch).
  SyncResult<void> add_own_local(const std::string& key, std::optional<Rebased> rebased) {
    const std::string& l = round.local_hashes.at(key);
    if (!rebased && is_mergeable_path(key)) {
      // A settings file that may or may not descend from this device's unsettled version
      // and cannot be merged with it: that version takes the key as it was published (its
      // round's batch completed) and the file is kept beside it.
      LocalHistory history = peek_ours(key);
      if (history.uncertain && history.unsettled && !history.unsettled->deleted) {
        auto published = fetch_blob(round, history.unsettled->hash);
        if (!published) return std::unexpected(published.error());
        auto mine = local(key);
        if (!mine) return std::unexpected(mine.error());
        if (*published && *mine) {
          auto copy = keep_copy(key, round.own, std::move(**mine));
          if (!copy) return std::unexpected(copy.error());
          round.outcome.conflicts.push_back({key, {}, *copy});
          return add(key, *history.unsettled, std::move(**published));
        }
      }
    }
    if (!rebased) {
      auto history = ours(key);
      if (!history) return std::unexpected(history.error());
      return add(key, new_own(key, l, history->added), {}, UploadSource::LocalFile);
    }
    std::string hash = utils::sha256_hex(rebased->text);
    Entry entry = new_own(key, hash, rebased->history.added);
    if (hash == l) return add(key, std::move(entry), {}, UploadSource::LocalFile);
    return add(key, std::move(entry), std::move(rebased->text), UploadSource::Written);
  }

  // A new version of this device: made from the saved version, carrying the saved entry's
  // history, that version and `absorbed` (oldest first, the newest 64). A content that stood
  // earlier in the key's history, as the saved entry or another device's entry tells, is
  // marked as written again: a version naming it may have been made from the earlier one.
  Entry new_own(const std::string& key, std::string hash, const History& absorbed = {}) {
    History all = saved_line(key);
    bool repeats = !hash.empty() && (std::ranges::find(all, hash) != all.end() || named_before(key, hash));
    append_new(all, absorbed);
    History list = absorbed_list(std::move(all), hash, repeats);
    bool deleted = hash.empty();
    return Entry{std::move(hash), base_hash(key), deleted, ++round.clock, round.own, std::move(list), false};
  }

  // Whether another device's entry for `key` has content `hash` or descends from it (a
  // deletion included): a version of this device with that content is then not the first.
  bool named_before(const std::string& key, const std::string& hash) const {
    return std::ranges::any_of(round.manifests, [&](const Manifest& manifest) {
      auto it = manifest.files.find(key);
      if (it == manifest.files.end()) return false;
      History known = history_of(it->second);
      return it->second.hash == hash || std::ranges::find(known, hash) != known.end();
    });
  }

  // The saved entry's history and, when live, its hash: what this device's version of `key`
  // descends from (a deletion's line ends with the version it deleted).
  History saved_line(const std::string& key) const {
    const Entry* b = saved(key);
    if (!b) return {};
    History line = history_of(*b);
    if (!b->deleted) append_new(line, b->hash);
    return line;
  }

  // Whether `remote` takes the place of a file this device deleted (published or not yet)
  // while it was made from an older version than the one deleted: an edit that outlived the
  // deletion, no re-creation. It holds values the deleted version had replaced.
  bool older_edit_over_deletion(const Entry& remote, const std::string& key) const {
    const Entry* b = saved(key);
    bool deleted_here = b && (b->deleted || !local_hash(key));
    return deleted_here && !remote.deleted && !may_stand_in_for(remote, saved_line(key));
  }

  // This device's copy of another device's version. It names the saved version as its base
  // only when the version was made from it; it keeps what the saved entry knew when it
  // takes the place of that entry (made from it, a deletion included, the same content, or a
  // re-creation after this device's deletion, published or not yet), so no knowledge of this
  // device is dropped and none is invented. (A re-creation that forgot the deletion would look
  // unrelated to versions made before it, and merge with them without a base: a stale copy
  // elsewhere could then bring back values the deletion and the re-creation replaced.)
  Entry copy_of(const Entry& remote, const std::string& key, bool same_content = false) const {
    Entry entry = remote;
    const Entry* b = saved(key);
    auto b_hash = base_hash(key);
    bool made_from_saved = b_hash && (remote.hash == *b_hash || made_from(remote, *b));
    entry.base = made_from_saved ? b_hash : remote.base;
    bool deleted_here = b && (b->deleted || !local_hash(key));
    bool replaces_saved = made_from_saved || same_content || (deleted_here && !remote.deleted);
    if (b && replaces_saved) {
      History all = saved_line(key);
      append_new(all, remote.absorbed);
      bool repeats = !remote.deleted && std::ranges::find(all, remote.hash) != all.end();
      entry.absorbed = absorbed_list(std::move(all), remote.hash, repeats);
    }
    return entry;
  }

  // The version that takes `key` when `remote` (content `bytes`) does. A copy claims the
  // deleted file's history when it takes the place of a deletion, so that this device's later
  // changes win over values it had deleted; but an older edit over a deletion holds values the
  // deleted version had replaced, and would pass them off as changes against versions made
  // from it. For a settings file it is therefore the edit's changes applied on the deleted
  // version (the edit's value wins where both changed one): a new version of this device that
  // holds what it claims, `text` its content. The edit still outlives the deletion. Where that
  // can't be made (no version both certainly come from, a content gone, a file no merge
  // reads), a copy that claims the deleted versions only as concurrent with its own history
  // (see `concurrent_copy`).
  struct Taken {
    Entry entry;
    std::optional<utils::Bytes> text;
  };
  SyncResult<Taken> version_taking(const std::string& key, const Entry& remote, const utils::Bytes& bytes) {
    if (!older_edit_over_deletion(remote, key) || !is_mergeable_path(key)) return Taken{copy_of(remote, key), {}};
    History line = saved_line(key);
    MergeBase fork = find_merge_base(line, lineage_through(remote));
    if (fork.kind != MergeBase::Kind::Found) return Taken{concurrent_copy(remote, key), {}};
    auto deleted = fetch_blob(round, line.back());
    if (!deleted) return std::unexpected(deleted.error());
    auto base = base_bytes(fork);
    if (!base) return std::unexpected(base.error());
    if (!*deleted || !base->usable) return Taken{concurrent_copy(remote, key), {}};
    auto merged = merge_three_way(key, view_of(base->bytes), bytes, **deleted);
    if (!merged) return Taken{concurrent_copy(remote, key), {}};
    utils::Bytes text = utils::to_bytes(merged->text);
    std::string hash = utils::sha256_hex(text);
    if (hash == remote.hash) return Taken{copy_of(remote, key), {}};
    return Taken{new_own(key, std::move(hash), lineage_through(remote)), std::move(text)};
  }

  // A copy of an older edit over a deletion whose content lacks the deleted versions' values.
  // It names the versions of the deleted line that its own history lacks before that history,
  // out of order: a merge with a version made from one of them then finds no single newest
  // common version and keeps the two apart, so neither the edit's older values nor the
  // deleted ones pass for changes, while versions made from the edit still merge with it.
  // (Without them the deleting device's later change of a value it deleted would conflict
  // with that value; in order, the edit's older values would.) A list cut to its limit loses
  // them first, and then claims only the edit's history.
  Entry concurrent_copy(const Entry& remote, const std::string& key) const {
    Entry entry = remote;
    History own = lineage_through(remote);
    History all;
    for (const std::string& hash : saved_line(key)) {
      if (std::ranges::find(own, hash) == own.end()) append_new(all, hash);
    }
    append_new(all, remote.absorbed);
    if (remote.base) std::erase(all, *remote.base);
    entry.absorbed = absorbed_list(std::move(all), remote.hash, repeats_content(remote));
    return entry;
  }

  // Records what `version_taking` gave: the new version is written and stored, a copy only written
  // when `write` holds its content.
  SyncResult<void> add_taken(const std::string& key, Taken taken, std::optional<utils::Bytes> write = {}) {
    if (!taken.text) return add(key, std::move(taken.entry), std::move(write));
    round.outcome.merged.push_back(key);
    return add(key, std::move(taken.entry), std::move(*taken.text), UploadSource::Written);
  }

  // The local bytes of a key, read again: the scan keeps only hashes. They must still be
  // what the scan hashed, else the key waits for the next round (none).
  SyncResult<std::optional<utils::Bytes>> local(const std::string& key) { return read_local_as_scanned(round, key); }

  SyncResult<HeldContents::Id> hold(utils::Bytes bytes) {
    auto id = round.held->hold(std::move(bytes));
    if (!id) return std::unexpected(SyncError::local(id.error()));
    return *id;
  }

  // Records a change; `write` is held for the batch apply.
  SyncResult<void> add(std::string key, Entry entry, std::optional<utils::Bytes> write = {},
                       UploadSource upload = UploadSource::None, bool delete_local = false) {
    std::optional<HeldContents::Id> held;
    if (write) {
      auto id = hold(std::move(*write));
      if (!id) return std::unexpected(id.error());
      held = *id;
    }
    round.changes.push_back({std::move(key), std::move(entry), held, upload, delete_local});
    return {};
  }

  // Picks a copy name for `content` from `device` and keeps the content as a local-only copy.
  SyncResult<std::string> keep_copy(const std::string& key, const std::string& device, utils::Bytes content) {
    auto name = conflict_copy_name(key, *round.keys, round.store, device, utc_date_text(round.options.now), content,
                                   round.copy_keys);
    if (!name) return name;
    round.copy_keys.insert(*name);
    auto id = hold(std::move(content));
    if (!id) return std::unexpected(id.error());
    round.local_only_copies.emplace_back(*name, *id);
    return name;
  }

  // The local version keeps the key and takes in the remote one, which is kept beside it.
  SyncResult<void> conflict_copy(const PathPlan& plan, utils::Bytes remote_bytes, const History& added) {
    const Entry& s = *plan.remote;
    auto copy = keep_copy(plan.path, s.device, std::move(remote_bytes));
    if (!copy) return std::unexpected(copy.error());
    History absorbed = added;
    append_new(absorbed, lineage_through(s));
    auto added_change =
        add(plan.path, new_own(plan.path, round.local_hashes.at(plan.path), absorbed), {}, UploadSource::LocalFile);
    if (!added_change) return added_change;
    round.outcome.uploaded.push_back(plan.path);
    round.outcome.conflicts.push_back({plan.path, {}, *copy});
    return {};
  }

  // Two settings files that cannot be merged safely: the remote version takes the key and
  // `local_text` is kept beside it, the key's version taking the local history in as any
  // version that sets another aside does (else the two lines would meet again with nothing
  // in common). The local version taking the key instead would claim the remote one's
  // history without holding its values: a later merge would take those older values for
  // changes of its own and undo the remote device's newer ones everywhere. For the same
  // reason an older edit over a deletion comes back applied on the deleted version (see
  // `version_taking`).
  SyncResult<void> take_theirs_keep_local(const PathPlan& plan, utils::Bytes remote_bytes, utils::Bytes local_text,
                                          const History& local_list) {
    auto copy = keep_copy(plan.path, round.own, std::move(local_text));
    if (!copy) return std::unexpected(copy.error());
    auto taken = version_taking(plan.path, *plan.remote, remote_bytes);
    if (!taken) return std::unexpected(taken.error());
    Entry& entry = taken->entry;
    History all = entry.absorbed;
    append_new(all, local_list);
    if (entry.base) std::erase(all, *entry.base);
    bool repeats = std::ranges::find(all, entry.hash) != all.end();
    entry.absorbed = absorbed_list(std::move(all), entry.hash, repeats);
    bool rebased = taken->text.has_value();
    if (auto added = add_taken(plan.path, std::move(*taken), std::move(remote_bytes)); !added) return added;
    if (!rebased) round.outcome.downloaded.push_back(plan.path);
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
      auto mine = local(plan.path);
      if (!mine) return std::unexpected(mine.error());
      if (!*mine) return {};
      auto copy = keep_copy(plan.path, round.own, std::move(**mine));
      if (!copy) return std::unexpected(copy.error());
      round.outcome.conflicts.push_back({plan.path, {}, *copy});
    }
    auto taken = version_taking(plan.path, *plan.remote, **bytes);
    if (!taken) return std::unexpected(taken.error());
    bool rebased = taken->text.has_value();
    if (auto added = add_taken(plan.path, std::move(*taken), std::move(**bytes)); !added) return added;
    if (!rebased) round.outcome.downloaded.push_back(plan.path);
    return {};
  }

  // The base for merging `theirs` into a text whose history is `ours`.
  static MergeBase base_for(const History& ours, bool ours_uncertain, const Entry& theirs) {
    if (ours_uncertain) return {MergeBase::Kind::Uncertain, {}};
    return find_merge_base(ours, lineage_through(theirs));
  }

  // The merge base a Merge plan will read, for signing reads ahead.
  std::optional<std::string> merge_base_hash(const PathPlan& plan) {
    LocalHistory history = peek_ours(plan.path);
    MergeBase base = base_for(history.list, history.uncertain, *plan.remote);
    if (base.kind != MergeBase::Kind::Found) return std::nullopt;
    return base.hash;
  }

  // The base's bytes: none for independent creations; an error text when no base can be
  // trusted or its blob is gone (the versions are then kept apart).
  struct BaseBytes {
    bool usable = false;
    std::optional<utils::Bytes> bytes;
  };
  SyncResult<BaseBytes> base_bytes(const MergeBase& base) {
    if (base.kind == MergeBase::Kind::Uncertain) return BaseBytes{};
    if (base.kind == MergeBase::Kind::None) return BaseBytes{true, {}};
    auto fetched = fetch_blob(round, base.hash);
    if (!fetched) return std::unexpected(fetched.error());
    if (!*fetched) return BaseBytes{};
    return BaseBytes{true, std::move(**fetched)};
  }

  static std::optional<utils::ByteView> view_of(const std::optional<utils::Bytes>& bytes) {
    if (!bytes) return std::nullopt;
    return utils::ByteView(*bytes);
  }

  SyncResult<void> merge(const PathPlan& plan) {
    const Entry& s = *plan.remote;
    auto theirs = fetch_blob(round, s.hash);
    if (!theirs) return std::unexpected(theirs.error());
    if (!*theirs) return {};
    auto rebased = rebase_on_unsettled(plan.path);
    if (!rebased) return std::unexpected(rebased.error());
    LocalHistory history;
    utils::Bytes mine;
    if (*rebased) {
      history = std::move((*rebased)->history);
      mine = std::move((*rebased)->text);
    } else {
      auto ours_history = ours(plan.path);
      if (!ours_history) return std::unexpected(ours_history.error());
      history = std::move(*ours_history);
      auto local_bytes = local(plan.path);
      if (!local_bytes) return std::unexpected(local_bytes.error());
      if (!*local_bytes) return {};
      mine = std::move(**local_bytes);
    }
    auto base = base_bytes(base_for(history.list, history.uncertain, s));
    if (!base) return std::unexpected(base.error());
    if (!base->usable) return take_theirs_keep_local(plan, std::move(**theirs), std::move(mine), history.list);
    auto merged = merge_three_way(plan.path, view_of(base->bytes), mine, **theirs);
    if (!merged) return take_theirs_keep_local(plan, std::move(**theirs), std::move(mine), history.list);
    utils::Bytes text = utils::to_bytes(merged->text);
    bool same = utils::sha256_hex(text) == round.local_hashes.at(plan.path);
    History absorbed = history.added;
    append_new(absorbed, lineage_through(s));
    Entry entry = new_own(plan.path, utils::sha256_hex(text), absorbed);
    std::optional<utils::Bytes> write;
    if (!same) write = std::move(text);
    auto added =
        add(plan.path, std::move(entry), std::move(write), same ? UploadSource::LocalFile : UploadSource::Written);
    if (!added) return added;
    round.outcome.merged.push_back(plan.path);
    if (!merged->conflicts.empty()) round.outcome.conflicts.push_back({plan.path, std::move(merged->conflicts), {}});
    return {};
  }

  SyncResult<void> multi_head(const PathPlan& plan) {
    const std::string& key = plan.path;
    auto b = base_hash(key);
    const std::string* l = local_hash(key);
    bool present = l != nullptr;
    bool unchanged = present ? (b && *b == *l) : !b;
    auto rebased = rebase_on_unsettled(key);
    if (!rebased) return std::unexpected(rebased.error());
    if (std::ranges::all_of(plan.heads, &Entry::deleted)) {
      if (!present) return {};
      if (unchanged) {
        if (auto added = add(key, copy_of(plan.heads.front(), key), {}, UploadSource::None, true); !added) return added;
        round.outcome.deleted_local.push_back(key);
      } else {
        if (auto added = add_own_local(key, std::move(*rebased)); !added) return added;
        round.outcome.uploaded.push_back(key);
      }
      return {};
    }
    LocalHistory history;
    if (*rebased) {
      history = (*rebased)->history;
    } else {
      auto ours_history = ours(key);
      if (!ours_history) return std::unexpected(ours_history.error());
      history = std::move(*ours_history);
    }
    std::vector<std::pair<const Entry*, utils::Bytes>> fetched;
    for (const Entry& head : plan.heads) {
      if (head.deleted) continue;
      auto bytes = fetch_blob(round, head.hash);
      if (!bytes) return std::unexpected(bytes.error());
      if (*bytes) fetched.emplace_back(&head, std::move(**bytes));
    }
    if (fetched.empty()) return {};
    // Starting from a head is sound only when the local content is not a version of its
    // own: gone, or the saved version that every head was made from.
    const Entry* saved_entry = saved(key);
    bool every_head_knows_saved =
        b && std::ranges::all_of(plan.heads, [&](const Entry& head) { return made_from(head, *saved_entry); });
    bool start_from_head = !present || (unchanged && every_head_knows_saved);
    utils::Bytes text;
    History lineage;
    bool uncertain = history.uncertain;
    if (start_from_head) {
      text = fetched.front().second;
      if (present)
        lineage = history.list;
      else
        uncertain = false;  // the text is the head's alone
      append_new(lineage, lineage_through(*fetched.front().first));
    } else if (*rebased) {
      text = std::move((*rebased)->text);
      lineage = history.list;
    } else {
      auto bytes = local(key);
      if (!bytes) return std::unexpected(bytes.error());
      if (!*bytes) return {};
      text = std::move(**bytes);
      lineage = history.list;
    }
    std::size_t first_rest = start_from_head ? 1 : 0;

    bool merged_any = false;
    std::vector<MergeConflict> notes;
    std::vector<std::size_t> unmergeable;
    for (std::size_t i = first_rest; i < fetched.size(); ++i) {
      const Entry& head = *fetched[i].first;
      if (utils::sha256_hex(fetched[i].second) == utils::sha256_hex(text)) {
        append_new(lineage, lineage_through(head));
        continue;
      }
      auto base = base_bytes(base_for(lineage, uncertain, head));
      if (!base) return std::unexpected(base.error());
      std::optional<MergeResult> merged;
      if (base->usable) merged = merge_three_way(key, view_of(base->bytes), text, fetched[i].second);
      if (!merged) {
        unmergeable.push_back(i);
        continue;
      }
      text = utils::to_bytes(merged->text);
      notes.insert(notes.end(), merged->conflicts.begin(), merged->conflicts.end());
      merged_any = true;
      append_new(lineage, lineage_through(head));
    }
    std::string hash = utils::sha256_hex(text);
    bool write_needed = !present || hash != *l;
    if (!merged_any && unmergeable.empty() && hash == fetched.front().first->hash) {
      auto taken = version_taking(key, *fetched.front().first, text);
      if (!taken) return std::unexpected(taken.error());
      bool rebased = taken->text.has_value();
      std::optional<utils::Bytes> write;
      if (write_needed) write = std::move(text);
      if (auto added = add_taken(key, std::move(*taken), std::move(write)); !added) return added;
      if (!rebased) round.outcome.downloaded.push_back(key);
      return {};
    }
    std::optional<utils::Bytes> write;
    if (write_needed) write = std::move(text);
    History absorbed = start_from_head ? History{} : history.added;
    for (const auto& [head, bytes] : fetched) append_new(absorbed, lineage_through(*head));
    Entry entry = new_own(key, hash, absorbed);
    auto source = write_needed ? UploadSource::Written : UploadSource::LocalFile;
    if (auto added = add(key, std::move(entry), std::move(write), source); !added) return added;
    (merged_any ? round.outcome.merged : round.outcome.uploaded).push_back(key);
    if (!notes.empty()) round.outcome.conflicts.push_back({key, std::move(notes), {}});
    for (std::size_t i : unmergeable) {
      auto copy = keep_copy(key, fetched[i].first->device, std::move(fetched[i].second));
      if (!copy) return std::unexpected(copy.error());
      round.outcome.conflicts.push_back({key, {}, *copy});
    }
    return {};
  }

  SyncResult<void> execute(const PathPlan& plan) {
    const std::string& key = plan.path;
    switch (plan.action) {
      case PathAction::Upload: {
        // The file is read when its content is stored, one at a time.
        auto rebased = rebase_on_unsettled(key);
        if (!rebased) return std::unexpected(rebased.error());
        if (auto added = add_own_local(key, std::move(*rebased)); !added) return added;
        round.outcome.uploaded.push_back(key);
        return {};
      }
      case PathAction::PublishDelete:
        if (auto history = ours(key); !history) return std::unexpected(history.error());
        if (auto added = add(key, new_own(key, "")); !added) return added;
        round.outcome.deleted_remote.push_back(key);
        return {};
      case PathAction::Download: return download(plan);
      case PathAction::DeleteLocal:
        if (auto added = add(key, copy_of(*plan.remote, key), {}, UploadSource::None, true); !added) return added;
        round.outcome.deleted_local.push_back(key);
        return {};
      case PathAction::Adopt: {
        if (!older_edit_over_deletion(*plan.remote, key) || !is_mergeable_path(key))
          return add(key, copy_of(*plan.remote, key, true));
        // The folder holds the edit already (put there by hand, or by a round that lost its
        // state).
        auto mine = local(key);
        if (!mine) return std::unexpected(mine.error());
        if (!*mine) return {};
        auto taken = version_taking(key, *plan.remote, **mine);
        if (!taken) return std::unexpected(taken.error());
        return add_taken(key, std::move(*taken));
      }
      case PathAction::Merge: return merge(plan);
      case PathAction::MultiHead: return multi_head(plan);
      case PathAction::ConflictCopy: {
        auto bytes = fetch_blob(round, plan.remote->hash);
        if (!bytes) return std::unexpected(bytes.error());
        if (!*bytes) return {};
        auto history = ours(key);
        if (!history) return std::unexpected(history.error());
        auto mine = local(key);
        if (!mine) return std::unexpected(mine.error());
        if (!*mine) return {};
        return conflict_copy(plan, std::move(**bytes), history->added);
      }
    }
    return {};
  }
};

// Blob keys each plan will read, in plan order, each key once; marks[i] counts the keys
// scheduled up to and including plan i. A merge of several heads finds its bases as it
// goes; a base not scheduled here is signed when it is read.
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
      case PathAction::ConflictCopy: schedule(plan.remote->hash); break;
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
      warn(utils::fill(round_text::kOwnManifestUnreadable, state.gen, format_crypto_error(manifest.error())));
    own_opened.reset();
  }
  return own_newest ? &*own_newest : nullptr;
}

const AncestryIndex& RoundContext::ancestry_index() {
  if (!ancestry) ancestry.emplace(manifests, own_publication(), own_unsaved, own_newer, own_between);
  return *ancestry;
}

SyncResult<std::optional<utils::Bytes>> read_local_as_scanned(RoundContext& round, const std::string& key) {
  auto path = round.keys->path_of(key);
  auto scanned = round.local_hashes.find(key);
  if (!path || scanned == round.local_hashes.end()) return std::optional<utils::Bytes>{};
  auto bytes = round.store.read_file(*path);
  if (!bytes) return std::unexpected(SyncError::local(bytes.error()));
  if (!*bytes || utils::sha256_hex(**bytes) != scanned->second) return std::optional<utils::Bytes>{};
  return std::move(*bytes);
}

SyncResult<std::optional<utils::Bytes>> fetch_blob(RoundContext& round, const std::string& hash) {
  std::string name = object_name(round.files_key, hash);
  std::string key = blob_key(name);
  if (round.backend.wants_presign() && !round.presigned.contains(key)) {
    if (auto signed_ = presign_gets(round, std::span(&key, 1)); !signed_) return std::unexpected(signed_.error());
  }
  auto got = round.backend.get(key);
  if (!got) return std::unexpected(SyncError::from(got.error()));
  if (!*got) {
    round.warn(utils::fill(round_text::kBlobMissing, name));
    return std::optional<utils::Bytes>{};
  }
  auto opened = open_blob(round.files_key, name, **got);
  if (!opened && opened.error().kind == CryptoError::Kind::NewerVersion) {
    return std::unexpected(SyncError::from(opened.error()));
  }
  if (!opened || utils::sha256_hex(*opened) != hash) {
    round.warn(utils::fill(round_text::kBlobDamaged, name));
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
  round.changes.reserve(round.changes.size() + round.plans.size());
  for (std::size_t i = 0; i < round.plans.size(); ++i) {
    while (presign && signed_up_to < marks[i]) {
      std::size_t end = std::min(marks[i], signed_up_to + kPresignBatch);
      auto batch = std::span(schedule).subspan(signed_up_to, end - signed_up_to);
      if (auto signed_ = presign_gets(round, batch); !signed_) return signed_;
      signed_up_to = end;
    }
    if (auto done = executor.execute(round.plans[i]); !done) return done;
  }
  return {};
}

}  // namespace drel::sync
