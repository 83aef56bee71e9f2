#include "drel-sync/learn/lane_files.h"

#include "drel-sync/learn/texts.h"
#include "drel-utils/fill.h"

namespace drel::sync {
namespace {

std::expected<Contribution, std::string> parse_own(LearnKind kind, const std::string& text) {
  if (text.empty()) return empty_contribution(kind);
  auto parsed = parse_contribution(kind, text);
  if (!parsed) {
    return std::unexpected(utils::fill(learn_text::kOwnContributionBroken, log_text(parsed.error())));
  }
  return std::move(*parsed);
}

// The base still tells the truth about the contribution: none of its upserts was dropped
// without a newer version, and none of its removals was purged.
bool base_agrees(const Contribution& base, const Contribution& contrib) {
  for (const auto& [row, upsert] : base.upserts) {
    if (contrib.upserts.contains(row)) continue;
    auto removal = contrib.removals.find(row);
    if (removal != contrib.removals.end() && removal->second.stamp >= upsert.stamp) continue;
    if (upsert.stamp >= contrib.epoch) return false;
  }
  for (const auto& [row, removal] : base.removals) {
    if (!contrib.removals.contains(row)) return false;
  }
  return true;
}

std::size_t entries(const Contribution& c) { return c.upserts.size() + c.removals.size(); }

}  // namespace

namespace {

// The entries of `entries` that `base` does not hold identically, in order. Both maps are walked
// once side by side: a large contribution against its base costs no search per entry.
template <class Entry>
std::map<RowKey, Entry> entries_not_in(const std::map<RowKey, Entry>& entries, const std::map<RowKey, Entry>& base) {
  std::map<RowKey, Entry> out;
  auto held = base.begin();
  for (const auto& [row, entry] : entries) {
    // A few steps, then a search: a small delta against a large base is not walked entry by entry.
    for (int step = 0; held != base.end() && held->first < row; ++step) {
      if (step == 8) {
        held = base.lower_bound(row);
        break;
      }
      ++held;
    }
    if (held == base.end() || held->first != row || !(held->second == entry)) out.emplace_hint(out.end(), row, entry);
  }
  return out;
}

}  // namespace

Contribution contribution_delta(const Contribution& contrib, const Contribution& base) {
  return Contribution{contrib.kind, contrib.epoch, entries_not_in(contrib.upserts, base.upserts),
                      entries_not_in(contrib.removals, base.removals)};
}

namespace {

// Merges the entries of one kind from the base's text, in ascending order, against the
// contribution's: every contribution entry the base does not hold identically goes to `delta`.
template <class Entry>
class EntryJoin {
 public:
  EntryJoin(const std::map<RowKey, Entry>& entries, std::map<RowKey, Entry>& delta)
      : next_(entries.begin()), end_(entries.end()), delta_(&delta) {}
  // Whether the contribution holds the base's entry of `row` (identical or not); false when the
  // rows come out of order.
  bool take(const RowKey& row, const Entry& base_entry, bool& held) {
    if (last_ && !(*last_ < row)) return false;
    last_ = row;
    while (next_ != end_ && next_->first < row) delta_->emplace_hint(delta_->end(), *next_++);
    held = next_ != end_ && next_->first == row;
    if (held) {
      if (!(next_->second == base_entry)) delta_->emplace_hint(delta_->end(), *next_);
      ++next_;
    }
    return true;
  }
  void finish() {
    while (next_ != end_) delta_->emplace_hint(delta_->end(), *next_++);
  }

 private:
  typename std::map<RowKey, Entry>::const_iterator next_, end_;
  std::map<RowKey, Entry>* delta_;
  std::optional<RowKey> last_;
};

// `has_content`: that of the contribution in "contrib".
GroupLaneFiles lane_files_from(const std::string& group, const GroupState& state, bool has_content,
                               const BaseComparison* base, bool switch_on, std::uint64_t now) {
  GroupLaneFiles out;
  auto rebase = [&] {
    out.files[group + ".base"] = utils::to_bytes(state.contrib);
    out.new_base = state.contrib;
    return out;
  };
  if (state.last_base.empty() || base == nullptr) {
    if (switch_on && has_content) return rebase();
    return out;
  }
  const std::string delta_text = format_contribution(base->delta);
  if (!base->agrees) return rebase();
  if (switch_on) {
    const std::uint64_t age = state.base_at > now ? 0 : now - state.base_at;
    if (delta_text.size() > kMaxDeltaBytes || 4 * entries(base->delta) > base->entries || age > kMaxBaseAgeSeconds) {
      return rebase();
    }
  }
  out.files[group + ".base"] = utils::to_bytes(state.last_base);
  if (entries(base->delta) != 0 || base->delta.epoch != base->epoch) {
    out.files[group + ".delta"] = utils::to_bytes(delta_text);
  }
  return out;
}

}  // namespace

BaseComparison compare_with_base(const Contribution& contrib, const Contribution& base) {
  return BaseComparison{contribution_delta(contrib, base), base_agrees(base, contrib), entries(base), base.epoch};
}

LearnResult<std::optional<BaseComparison>> compare_with_base_text(const Contribution& contrib,
                                                                  std::string_view base_text) {
  BaseComparison out{Contribution{contrib.kind, contrib.epoch, {}, {}}, true, 0, {}};
  EntryJoin<Upsert> upserts(contrib.upserts, out.delta.upserts);
  EntryJoin<Removal> removals(contrib.removals, out.delta.removals);
  bool ordered = true;
  auto epoch = walk_contribution(
      contrib.kind, base_text,
      [&](RowKey&& row, Upsert&& upsert) {
        bool held = false;
        if (ordered) ordered = upserts.take(row, upsert, held);
        if (!ordered) return;
        ++out.entries;
        // As base_agrees: an upsert dropped without a newer version makes the base untrue.
        if (held || upsert.stamp < contrib.epoch) return;
        auto removal = contrib.removals.find(row);
        if (removal == contrib.removals.end() || removal->second.stamp < upsert.stamp) out.agrees = false;
      },
      [&](RowKey&& row, Removal&& removal) {
        bool held = false;
        if (ordered) ordered = removals.take(row, removal, held);
        if (!ordered) return;
        ++out.entries;
        if (!held) out.agrees = false;
      });
  if (!epoch) return std::unexpected(epoch.error());
  if (!ordered) return std::optional<BaseComparison>{};
  upserts.finish();
  removals.finish();
  out.epoch = std::move(*epoch);
  return std::optional<BaseComparison>{std::move(out)};
}

namespace {

using Only = ContributionCursor::Only;

// A cursor's entries in strictly ascending rows, as written here; false once one is not.
class AscendingEntries {
 public:
  explicit AscendingEntries(ContributionCursor cursor) : cursor_(std::move(cursor)) {}
  ContributionCursor& at() { return cursor_; }
  bool advance() {
    previous_ = cursor_.row();
    cursor_.advance();
    return cursor_.done() || *previous_ < cursor_.row();
  }

 private:
  ContributionCursor cursor_;
  std::optional<RowKey> previous_;
};

// The entries of one kind of the contribution's text against the base's, both in ascending
// order: the contribution's entries that the base does not hold identically go to `delta`.
template <class Entry>
class WalkedJoin {
 public:
  WalkedJoin(ContributionCursor entries, std::map<RowKey, Entry>& delta) : next_(std::move(entries)), delta_(&delta) {}
  // Whether the contribution holds the base's entry of `row` (identical or not) in `held`;
  // false when either side comes out of order.
  bool take(const RowKey& row, const Entry& base_entry, bool& held) {
    if (last_ && !(*last_ < row)) return false;
    last_ = row;
    while (!next_.at().done() && next_.at().row() < row) {
      delta_->emplace_hint(delta_->end(), next_.at().row(), entry());
      if (!next_.advance()) return false;
    }
    held = !next_.at().done() && next_.at().row() == row;
    if (!held) return true;
    if (!(entry() == base_entry)) delta_->emplace_hint(delta_->end(), next_.at().row(), entry());
    return next_.advance();
  }
  bool finish() {
    while (!next_.at().done()) {
      delta_->emplace_hint(delta_->end(), next_.at().row(), entry());
      if (!next_.advance()) return false;
    }
    return !next_.at().error();
  }

 private:
  const Entry& entry() {
    if constexpr (std::is_same_v<Entry, Upsert>) {
      return next_.at().upsert();
    } else {
      return next_.at().removal();
    }
  }
  AscendingEntries next_;
  std::map<RowKey, Entry>* delta_;
  std::optional<RowKey> last_;
};

struct WalkedComparison {
  BaseComparison compared;
  bool has_content = false;  // of the contribution
};

// compare_with_base_text from the contribution's text as well, walked beside the base's. None when
// either text does not parse or holds a kind's entries out of order: the caller then parses.
std::optional<WalkedComparison> compare_texts(LearnKind kind, std::string_view contrib_text,
                                              std::string_view base_text) {
  auto upserts = ContributionCursor::open(kind, contrib_text, Only::Upserts);
  auto removals = ContributionCursor::open(kind, contrib_text, Only::Removals);
  auto found = ContributionCursor::open(kind, contrib_text, Only::Removals);
  if (!upserts || !removals || !found) return std::nullopt;
  WalkedComparison out;
  out.has_content = !upserts->done() || !removals->done() || upserts->epoch() != Stamp{};
  const Stamp epoch = upserts->epoch();
  out.compared = BaseComparison{Contribution{kind, epoch, {}, {}}, true, 0, {}};
  WalkedJoin<Upsert> upsert_join(std::move(*upserts), out.compared.delta.upserts);
  WalkedJoin<Removal> removal_join(std::move(*removals), out.compared.delta.removals);
  // The contribution's removals looked up at the base's upserts, which ascend.
  AscendingEntries removal_at(std::move(*found));
  bool ordered = true;
  auto base_epoch = walk_contribution(
      kind, base_text,
      [&](RowKey&& row, Upsert&& upsert) {
        bool held = false;
        if (ordered) ordered = upsert_join.take(row, upsert, held);
        if (!ordered) return;
        ++out.compared.entries;
        // As base_agrees: an upsert dropped without a newer version makes the base untrue.
        if (held || upsert.stamp < epoch) return;
        while (ordered && !removal_at.at().done() && removal_at.at().row() < row) ordered = removal_at.advance();
        const bool removed = !removal_at.at().done() && removal_at.at().row() == row &&
                             !(removal_at.at().removal().stamp < upsert.stamp);
        if (!removed) out.compared.agrees = false;
      },
      [&](RowKey&& row, Removal&& removal) {
        bool held = false;
        if (ordered) ordered = removal_join.take(row, removal, held);
        if (!ordered) return;
        ++out.compared.entries;
        if (!held) out.compared.agrees = false;
      });
  if (!base_epoch || !ordered || !upsert_join.finish() || !removal_join.finish()) return std::nullopt;
  // The lookups stopped short of the end: a line past them may not read.
  while (!removal_at.at().done()) {
    if (!removal_at.advance()) return std::nullopt;
  }
  if (removal_at.at().error()) return std::nullopt;
  out.compared.epoch = std::move(*base_epoch);
  return out;
}

}  // namespace

std::optional<GroupLaneFiles> group_lane_files_walked(const std::string& group, LearnKind kind, const GroupState& state,
                                                      bool switch_on, std::uint64_t now) {
  if (state.contrib.empty()) return std::nullopt;
  if (state.last_base.empty()) {
    auto contrib = ContributionCursor::open(kind, state.contrib, Only::Upserts);
    auto removals = ContributionCursor::open(kind, state.contrib, Only::Removals);
    if (!contrib || !removals) return std::nullopt;
    const bool content = !contrib->done() || !removals->done() || contrib->epoch() != Stamp{};
    // The whole text must read, as the parse the callers make otherwise checks.
    while (!contrib->done()) contrib->advance();
    while (!removals->done()) removals->advance();
    if (contrib->error() || removals->error()) return std::nullopt;
    return lane_files_from(group, state, content, nullptr, switch_on, now);
  }
  auto walked = compare_texts(kind, state.contrib, state.last_base);
  if (!walked) return std::nullopt;
  return lane_files_from(group, state, walked->has_content, &walked->compared, switch_on, now);
}

std::expected<GroupLaneFiles, std::string> group_lane_files(const std::string& group, LearnKind kind,
                                                            const GroupState& state, bool switch_on,
                                                            std::uint64_t now) {
  if (auto walked = group_lane_files_walked(group, kind, state, switch_on, now)) return std::move(*walked);
  auto contrib = parse_own(kind, state.contrib);
  if (!contrib) return std::unexpected(contrib.error());
  return group_lane_files(group, state, *contrib, switch_on, now);
}

std::expected<GroupLaneFiles, std::string> group_lane_files(const std::string& group, const GroupState& state,
                                                            const Contribution& contrib, bool switch_on,
                                                            std::uint64_t now) {
  if (state.last_base.empty()) return lane_files_from(group, state, has_content(contrib), nullptr, switch_on, now);
  auto broken = [](const LearnFormatError& error) {
    return std::unexpected(utils::fill(learn_text::kOwnContributionBroken, log_text(error)));
  };
  auto walked = compare_with_base_text(contrib, state.last_base);
  if (!walked) return broken(walked.error());
  if (*walked) return lane_files_from(group, state, has_content(contrib), &**walked, switch_on, now);
  // A base not in the order it is written in is parsed whole.
  auto base = parse_contribution(contrib.kind, state.last_base);
  if (!base) return broken(base.error());
  const BaseComparison compared = compare_with_base(contrib, *base);
  return lane_files_from(group, state, has_content(contrib), &compared, switch_on, now);
}

GroupLaneFiles group_lane_files(const std::string& group, const GroupState& state, const Contribution& contrib,
                                const Contribution* base, bool switch_on, std::uint64_t now) {
  if (base == nullptr) return lane_files_from(group, state, has_content(contrib), nullptr, switch_on, now);
  const BaseComparison compared = compare_with_base(contrib, *base);
  return lane_files_from(group, state, has_content(contrib), &compared, switch_on, now);
}

}  // namespace drel::sync
