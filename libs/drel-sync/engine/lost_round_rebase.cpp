// The local file's history in phase two, its rebase on the versions this device published in
// rounds that lost their state before recording them, and its join with one that won't rebase.
#include "drel-sync/engine/lost_round_rebase.h"

#include <algorithm>

#include "drel-sync/engine/baseless_merge.h"
#include "drel-sync/engine/lineage.h"
#include "drel-sync/merge/three_way.h"

namespace drel::sync::detail {
namespace {

// Other devices' deletions of `key` newer than the saved entry, in the manifests this round
// read or in those the saved round read: a round that lost its state after one of them may
// have merged the file over it.
std::vector<const Entry*> deletions_in_view(const RoundContext& round, const std::string& key, const Entry* saved) {
  std::vector<const Entry*> deletions;
  auto note = [&](const Manifest& manifest) {
    const Entry* entry = entry_in(manifest, key);
    if (manifest.device != round.own && entry && entry->deleted && (!saved || is_newer(*entry, *saved)))
      deletions.push_back(entry);
  };
  for (const Manifest& manifest : round.manifests) note(manifest);
  for (const auto& [device, manifest] : round.state.remote_cache) note(manifest);
  return deletions;
}

// Whether `text` may be what merging a file over a deletion of one of `deleted` left of it:
// such a merge keeps only what changed since the deleted version, in the merge's own layout,
// so taken over that deletion again it comes back byte for byte. A version that holds
// something as the deleted version held it, or is laid out otherwise, is no such merge.
bool may_be_left_by(const std::string& key, const std::vector<utils::Bytes>& deleted, const utils::Bytes& text) {
  return std::ranges::any_of(deleted, [&](const utils::Bytes& content) {
    LeftByDeletion left = merge_over_deletion(key, content, text);
    return left.kind == LeftByDeletion::Kind::Left && left.text == utils::as_text(text);
  });
}

}  // namespace

SyncResult<std::vector<utils::Bytes>> LostRoundRebase::deleted_contents(const std::vector<const Entry*>& deletions) {
  std::vector<utils::Bytes> contents;
  std::vector<ContentHash> read;  // a deletion is often listed twice: from the store and from the state
  for (const Entry* deletion : deletions) {
    if (!deletion->base || std::ranges::find(read, *deletion->base) != read.end()) continue;
    read.push_back(*deletion->base);
    // This device keeps the contents it held. Only a hint, so nothing missing is worth a warning.
    auto deleted = bases.version_content(*deletion->base, false);
    if (!deleted) return std::unexpected(deleted.error());
    if (*deleted) contents.push_back(std::move(**deleted));
  }
  return contents;
}

SyncResult<LocalHistory> LostRoundRebase::ours(const std::string& key) {
  LocalHistory history = lineage.peek_ours(key);
  if (!history.uncertain || !history.unsettled || history.unsettled->deleted) return history;
  if (round.unsettled_kept.contains(key)) return history;
  auto bytes = fetch_blob(round, history.unsettled->hash);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return local_history(key, lineage.saved(key), lineage.local_hash(key), round.ancestry_index(), false);
  auto copy = records.keep_copy(key, round.own, std::move(**bytes));
  if (!copy) return std::unexpected(copy.error());
  round.unsettled_kept.insert(key);
  round.outcome.conflicts.push_back({key, {}, *copy});
  return history;
}

namespace {

// The local file rebased on the versions lost rounds published, one after another: the
// content so far, the history it may claim, and what the key's history held before those
// rounds (with the lines of the versions rebased on since).
struct RebaseChain {
  LostRoundRebase& rebase;
  const std::string& key;
  const ContentHash& local_hash;
  const utils::Bytes& mine;  // the local file
  LocalHistory certain;
  utils::Bytes text;
  History before;
  const std::vector<const Entry*> deletions;         // other devices' deletions a lost round may have merged over
  std::optional<std::vector<utils::Bytes>> deleted;  // their contents, read when a target first needs them

  // Merges `target` into the content so far; false when it can't (its content is missing, no
  // base can be trusted or the merge fails), and the chain stops there.
  SyncResult<bool> take_in(const Entry& target);
  // Whether `target` (holding `theirs`) is the very content its round read from the folder.
  SyncResult<bool> published_as_read(const Entry& target, const utils::Bytes& theirs);
  // The content the merge with `target` starts from.
  SyncResult<MergeBases::BaseBytes> base_for(const Entry& target, bool as_read, const utils::Bytes& theirs);
};

SyncResult<bool> RebaseChain::take_in(const Entry& target) {
  RoundContext& round = rebase.round;
  auto theirs = fetch_blob(round, target.hash);
  if (!theirs) return std::unexpected(theirs.error());
  if (!*theirs) return false;
  auto as_read = published_as_read(target, **theirs);
  if (!as_read) return std::unexpected(as_read.error());
  auto base = base_for(target, *as_read, **theirs);
  if (!base) return std::unexpected(base.error());
  if (!base->usable) return false;
  // Wherever both changed a row, the file's value is the newer one (or one made beside
  // the target), never one the target's weight may override.
  auto merged = merge_three_way(key, MergeBases::view_of(base->bytes), text, **theirs, BothChanged::Ours);
  if (!merged) return false;
  if (!merged->conflicts.empty()) round.outcome.conflicts.push_back({key, std::move(merged->conflicts), {}});
  text = utils::to_bytes(merged->text);
  append_new(certain.list, lineage_through(target));
  append_new(certain.added, lineage_through(target));
  append_new(before, lineage_through(target));
  // What the file itself may claim, should the folder refuse the rebased content.
  if (text == mine) round.rebased_in_place[key] = certain.list;
  return true;
}

// A version of this device whose history holds only what its key's history held before
// the lost rounds (not even another content the folder had) is the content its round read
// from the folder, published as it was (that round wrote nothing for the key); the file
// descends from it whether or not the batch ran, so it is the base. A merge or a download
// names the version it took in, unless that version's bytes are its own: it then marks
// its content as written again. A merge over another device's deletion names nothing of
// that deletion, so a version that may be one is not taken for what its round read.
SyncResult<bool> RebaseChain::published_as_read(const Entry& target, const utils::Bytes& theirs) {
  const bool holds_only_before = target.device == rebase.round.own && !repeats_content(target) &&
                                 std::ranges::all_of(history_of(target), [&](const auto& hash) {
                                   return std::ranges::find(before, hash) != before.end();
                                 });
  if (!holds_only_before || deletions.empty()) return holds_only_before;
  if (!deleted) {
    auto contents = rebase.deleted_contents(deletions);
    if (!contents) return std::unexpected(contents.error());
    deleted = std::move(*contents);
  }
  return !may_be_left_by(key, *deleted, theirs);
}

// Without a version both certainly descend from, the file's values could not be told
// from the target's older ones. A version made from this very content has it as its
// base, and its bytes are the file's. When the two share no version at all, this device
// had none before the lost round: the target is what that round read merged with other
// devices' versions, and the file was made from one of the two, so its values are the
// newer wherever both hold one and a merge without a base keeps the rest. (Published
// alone, the file would share nothing with versions made from the target, and a merge
// elsewhere would keep their older values over the file's.) Not when the folder may
// hold a lost version that is kept beside the file instead (an uncertain history),
// unless nothing of the key was saved: the file then came from the lost round or was
// made anew here, and its values are the newer either way.
SyncResult<MergeBases::BaseBytes> RebaseChain::base_for(const Entry& target, bool as_read, const utils::Bytes& theirs) {
  using BaseBytes = MergeBases::BaseBytes;
  MergeBase common =
      as_read ? MergeBase{MergeBase::Kind::Found, target.hash} : find_merge_base(certain.list, lineage_through(target));
  bool unrelated = common.kind == MergeBase::Kind::None;
  bool nothing_saved = rebase.lineage.saved(key) == nullptr;
  if (common.kind == MergeBase::Kind::Uncertain || (unrelated && certain.uncertain && !nothing_saved))
    return BaseBytes{};
  if (as_read) return BaseBytes{true, theirs};
  if (common.kind == MergeBase::Kind::Found && common.hash == local_hash) return BaseBytes{true, mine};
  return rebase.bases.base_bytes(common);
}

}  // namespace

SyncResult<std::optional<LostRoundRebase::Rebased>> LostRoundRebase::rebase_on_unsettled(const std::string& key) {
  const ContentHash* local_hash = lineage.local_hash(key);
  if (!local_hash || !is_mergeable_path(key) || round.unsettled_kept.contains(key)) return std::nullopt;
  LocalHistory certain = local_history(key, lineage.saved(key), local_hash, round.ancestry_index(), false);
  // Oldest first: each lost round read the folder after the ones before it, so the folder
  // may hold any of them and each later one may have taken the earlier ones in.
  std::vector<const Entry*> targets = certain.rebase_on;
  if (targets.empty()) return std::nullopt;
  auto mine = records.local(key);
  if (!mine) return std::unexpected(mine.error());
  if (!*mine) return std::nullopt;
  RebaseChain chain{.rebase = *this,
                    .key = key,
                    .local_hash = *local_hash,
                    .mine = **mine,
                    .certain = std::move(certain),
                    .text = **mine,
                    .before = lineage.saved_line(key),
                    .deletions = deletions_in_view(round, key, lineage.saved(key))};
  std::size_t done = 0;
  for (const Entry* target : targets) {
    auto taken = chain.take_in(*target);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) break;
    ++done;
  }
  if (done == 0) return std::nullopt;
  if (chain.text != **mine) round.rebased_to_write = true;
  chain.certain.uncertain = false;
  chain.certain.unsettled = nullptr;
  chain.certain.rebase_on.clear();
  return Rebased{std::move(chain.text), std::move(chain.certain)};
}

SyncResult<void> LostRoundRebase::add_own_local(const std::string& key, std::optional<Rebased> rebased) {
  const ContentHash& local_hash = round.local_hashes.at(key);
  if (!rebased && is_mergeable_path(key)) {
    // A settings file that may or may not descend from this device's unsettled version
    // and cannot be merged with it from a version both share.
    LocalHistory history = lineage.peek_ours(key);
    if (history.uncertain && history.unsettled && !history.unsettled->deleted) {
      auto published = fetch_blob(round, history.unsettled->hash);
      if (!published) return std::unexpected(published.error());
      auto mine = records.local(key);
      if (!mine) return std::unexpected(mine.error());
      if (*published && *mine) return join_unsettled(key, history, std::move(**published), std::move(**mine));
    }
  }
  if (!rebased) {
    auto history = ours(key);
    if (!history) return std::unexpected(history.error());
    return records.add(key, versions.new_own(key, local_hash, history->added), {}, UploadSource::LocalFile);
  }
  ContentHash hash = ContentHash::of(rebased->text);
  Entry entry = versions.new_own(key, hash, rebased->history.added);
  if (hash == local_hash) return records.add(key, std::move(entry), {}, UploadSource::LocalFile);
  return records.add(key, std::move(entry), std::move(rebased->text), UploadSource::Written);
}

SyncResult<void> LostRoundRebase::join_unsettled(const std::string& key, const LocalHistory& history,
                                                 utils::Bytes published, utils::Bytes mine) {
  const Entry& unsettled = *history.unsettled;
  auto stand_in = bases.known_base(key, history.list, history.uncertain, unsettled, mine, published);
  if (!stand_in) return std::unexpected(stand_in.error());
  auto merged = merge_without_base(key, published, mine, *stand_in);
  if (!merged || !merged->adds) {
    // Nothing of the file's own to carry: that version takes the key as it was published (its
    // round's batch completed), the file kept beside it.
    auto copy = records.keep_copy(key, round.own, std::move(mine));
    if (!copy) return std::unexpected(copy.error());
    round.outcome.conflicts.push_back({key, {}, *copy});
    return records.add(key, unsettled, std::move(published));
  }
  History absorbed = history.added;
  append_new(absorbed, lineage_through(unsettled));
  std::optional<utils::Bytes> aside;
  if (merged->sets_aside) aside = std::move(mine);
  return records.add_joined(key, utils::to_bytes(merged->result.text), absorbed, std::move(aside));
}

}  // namespace drel::sync::detail
