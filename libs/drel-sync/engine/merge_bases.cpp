#include "drel-sync/engine/merge_bases.h"

#include <algorithm>

#include "drel-sync/merge/known_versions.h"
#include "drel-utils/text.h"

namespace drel::sync::detail {
namespace {

// Versions of each line read for a merge whose base is in doubt, beside the shared ones. The
// version that shows a value to be the older one can lie a few merges back: a merge lists its
// base after the versions it took in.
constexpr std::size_t kKnownPerLine = 6;
// Shared versions tried, newest first, for one whose content is at hand.
constexpr std::size_t kSharedTries = 4;

}  // namespace

SyncResult<std::optional<std::string>> MergeBases::known_base(const std::string& key, const History& ours,
                                                              bool ours_uncertain, const Entry& theirs,
                                                              const utils::Bytes& ours_text,
                                                              const utils::Bytes& theirs_text) {
  History line = lineage_through(theirs);
  History saved = lineage.saved_line(key);
  auto names = [](const History& list, const ContentHash& hash) { return std::ranges::find(list, hash) != list.end(); };
  std::vector<std::pair<ContentHash, utils::Bytes>> read;
  History tried;
  // Reads a version once; true when its text is at hand. A version that is not text (one a
  // round set aside unmerged) tells nothing of the values.
  auto at_hand = [&](const ContentHash& hash) -> SyncResult<bool> {
    if (names(tried, hash))
      return std::ranges::any_of(read, [&](const auto& version) { return version.first == hash; });
    tried.push_back(hash);
    auto bytes = version_content(hash, false);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes || !utils::is_valid_utf8(utils::as_text(**bytes))) return false;
    read.emplace_back(hash, std::move(**bytes));
    return true;
  };
  // A version the local text is known to descend from (its history may be in doubt).
  auto before_ours = [&](const ContentHash& hash) {
    return names(saved, hash) || (!ours_uncertain && names(ours, hash));
  };
  // The newest version each line shares with the other, and, where its content is gone
  // (collected, or never stored when a round published without writing the folder) or the
  // local history is in doubt, older shared ones down to one at hand that both are known to
  // descend from: such a version tells which side's value of an item is the older.
  auto newest_shared_of = [&](const History& list) -> SyncResult<void> {
    std::size_t tries = kSharedTries;
    for (auto it = list.rbegin(); it != list.rend() && tries > 0; ++it) {
      if (*it == theirs.hash || !names(line, *it) || !names(ours, *it)) continue;
      --tries;
      auto held = at_hand(*it);
      if (!held) return std::unexpected(held.error());
      if (*held && before_ours(*it)) break;
    }
    return {};
  };
  if (auto shared = newest_shared_of(line); !shared) return std::unexpected(shared.error());
  if (auto shared = newest_shared_of(ours); !shared) return std::unexpected(shared.error());
  if (auto saved_hash = lineage.base_hash(key)) {
    if (auto held = at_hand(*saved_hash); !held) return std::unexpected(held.error());
  }
  // What this device published and the remote line took in: a round that lost its state may
  // have written it to the folder, and the local text may keep its values, which the remote
  // side has since replaced, however far back they lie in that line.
  for (const ContentHash& hash : lineage.own_published(key)) {
    if (hash == theirs.hash || !names(line, hash)) continue;
    if (auto held = at_hand(hash); !held) return std::unexpected(held.error());
  }
  // A few older versions of either line stand in too: the newest not read yet.
  auto newest_of = [&](const History& list) -> SyncResult<void> {
    std::size_t count = kKnownPerLine;
    for (auto it = list.rbegin(); it != list.rend() && count > 0; ++it) {
      if (*it == theirs.hash || names(tried, *it)) continue;
      --count;
      if (auto held = at_hand(*it); !held) return std::unexpected(held.error());
    }
    return {};
  };
  if (auto older = newest_of(line); !older) return std::unexpected(older.error());
  if (auto older = newest_of(saved); !older) return std::unexpected(older.error());
  if (read.empty()) return std::optional<std::string>{};
  std::vector<KnownVersion> known;
  known.reserve(read.size());
  for (const auto& [hash, bytes] : read) known.push_back({utils::as_text(bytes), before_ours(hash), names(line, hash)});
  return base_from_known_versions(key, utils::as_text(ours_text), utils::as_text(theirs_text), known);
}

SyncResult<std::optional<MergeResult>> MergeBases::merge_from_base(const std::string& key,
                                                                   const std::optional<utils::Bytes>& base,
                                                                   const History& ours, bool ours_uncertain,
                                                                   const Entry& theirs, const utils::Bytes& ours_text,
                                                                   const utils::Bytes& theirs_text) {
  auto merged = merge_three_way(key, view_of(base), ours_text, theirs_text);
  // Reading older versions costs fetches: only for items the base alone could not settle.
  if (!merged || merged->both_changed == 0) return merged;
  auto older = known_base(key, ours, ours_uncertain, theirs, ours_text, theirs_text);
  if (!older) return std::unexpected(older.error());
  if (!*older) return merged;
  auto settled =
      merge_three_way(key, view_of(base), ours_text, theirs_text, BothChanged::HigherWeight, utils::as_bytes(**older));
  return settled ? settled : merged;
}

SyncResult<MergeBases::BaseBytes> MergeBases::base_bytes(const MergeBase& base) {
  if (base.kind == MergeBase::Kind::Uncertain) return BaseBytes{};
  if (base.kind == MergeBase::Kind::None) return BaseBytes{true, {}};
  auto content = version_content(base.hash, true);
  if (!content) return std::unexpected(content.error());
  if (*content) return BaseBytes{true, std::move(**content)};
  return BaseBytes{};
}

SyncResult<std::optional<utils::Bytes>> MergeBases::version_content(const ContentHash& hash, bool missing_is_news) {
  auto fetched = fetch_blob(round, hash, missing_is_news);
  if (!fetched || *fetched) return fetched;
  // Collected, or never stored by a round that died: this device may have held it.
  if (round.environment.base_cache) {
    if (auto kept = round.environment.base_cache->find(hash)) return std::optional<utils::Bytes>{std::move(*kept)};
  }
  return std::optional<utils::Bytes>{};
}

SyncResult<LeftByDeletion> MergeBases::left_by_deletion(const std::string& key,
                                                        const std::optional<ContentHash>& deleted_from,
                                                        const utils::Bytes& live, DeletedContents* read) {
  if (!deleted_from) return LeftByDeletion{};
  DeletedContents once;
  DeletedContents& contents = read ? *read : once;
  auto kept = std::ranges::find(contents, *deleted_from, &DeletedContents::value_type::first);
  if (kept == contents.end()) {
    auto base = version_content(*deleted_from, true);
    if (!base) return std::unexpected(base.error());
    kept = contents.emplace(contents.end(), *deleted_from, std::move(*base));
  }
  if (!kept->second) return LeftByDeletion{};
  return merge_over_deletion(key, *kept->second, live);
}

}  // namespace drel::sync::detail
