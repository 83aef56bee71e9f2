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

std::expected<GroupLaneFiles, std::string> group_lane_files(const std::string& group, LearnKind kind,
                                                            const GroupState& state, bool switch_on,
                                                            std::uint64_t now) {
  auto contrib = parse_own(kind, state.contrib);
  if (!contrib) return std::unexpected(contrib.error());
  std::optional<Contribution> base;
  if (!state.last_base.empty()) {
    auto parsed = parse_own(kind, state.last_base);
    if (!parsed) return std::unexpected(parsed.error());
    base = std::move(*parsed);
  }
  return group_lane_files(group, state, *contrib, base ? &*base : nullptr, switch_on, now);
}

GroupLaneFiles group_lane_files(const std::string& group, const GroupState& state, const Contribution& contrib,
                                const Contribution* base, bool switch_on, std::uint64_t now) {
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
  const Contribution delta = contribution_delta(contrib, *base);
  const std::string delta_text = format_contribution(delta);
  if (!base_agrees(*base, contrib)) return rebase();
  if (switch_on) {
    const std::uint64_t age = state.base_at > now ? 0 : now - state.base_at;
    if (delta_text.size() > kMaxDeltaBytes || 4 * entries(delta) > entries(*base) || age > kMaxBaseAgeSeconds) {
      return rebase();
    }
  }
  out.files[group + ".base"] = utils::to_bytes(state.last_base);
  if (entries(delta) != 0 || delta.epoch != base->epoch) out.files[group + ".delta"] = utils::to_bytes(delta_text);
  return out;
}

}  // namespace drel::sync
