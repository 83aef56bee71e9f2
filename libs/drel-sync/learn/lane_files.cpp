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

GroupLaneFiles lane_files_from(const std::string& group, const GroupState& state, const Contribution& contrib,
                               const BaseComparison* base, bool switch_on, std::uint64_t now) {
  GroupLaneFiles out;
  auto rebase = [&] {
    out.files[group + ".base"] = utils::to_bytes(state.contrib);
    out.new_base = state.contrib;
    return out;
  };
  if (state.last_base.empty() || base == nullptr) {
    if (switch_on && has_content(contrib)) return rebase();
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

std::expected<GroupLaneFiles, std::string> group_lane_files(const std::string& group, LearnKind kind,
                                                            const GroupState& state, bool switch_on,
                                                            std::uint64_t now) {
  auto contrib = parse_own(kind, state.contrib);
  if (!contrib) return std::unexpected(contrib.error());
  return group_lane_files(group, state, *contrib, switch_on, now);
}

std::expected<GroupLaneFiles, std::string> group_lane_files(const std::string& group, const GroupState& state,
                                                            const Contribution& contrib, bool switch_on,
                                                            std::uint64_t now) {
  if (state.last_base.empty()) return lane_files_from(group, state, contrib, nullptr, switch_on, now);
  auto broken = [](const LearnFormatError& error) {
    return std::unexpected(utils::fill(learn_text::kOwnContributionBroken, log_text(error)));
  };
  auto walked = compare_with_base_text(contrib, state.last_base);
  if (!walked) return broken(walked.error());
  if (*walked) return lane_files_from(group, state, contrib, &**walked, switch_on, now);
  // A base not in the order it is written in is parsed whole.
  auto base = parse_contribution(contrib.kind, state.last_base);
  if (!base) return broken(base.error());
  const BaseComparison compared = compare_with_base(contrib, *base);
  return lane_files_from(group, state, contrib, &compared, switch_on, now);
}

GroupLaneFiles group_lane_files(const std::string& group, const GroupState& state, const Contribution& contrib,
                                const Contribution* base, bool switch_on, std::uint64_t now) {
  if (base == nullptr) return lane_files_from(group, state, contrib, nullptr, switch_on, now);
  const BaseComparison compared = compare_with_base(contrib, *base);
  return lane_files_from(group, state, contrib, &compared, switch_on, now);
}

}  // namespace drel::sync
