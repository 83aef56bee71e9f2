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

Contribution contribution_delta(const Contribution& contrib, const Contribution& base) {
  Contribution delta{contrib.kind, contrib.epoch, {}, {}};
  for (const auto& [row, upsert] : contrib.upserts) {
    auto same = base.upserts.find(row);
    if (same == base.upserts.end() || !(same->second == upsert)) delta.upserts.emplace(row, upsert);
  }
  for (const auto& [row, removal] : contrib.removals) {
    auto same = base.removals.find(row);
    if (same == base.removals.end() || !(same->second == removal)) delta.removals.emplace(row, removal);
  }
  return delta;
}

std::expected<GroupLaneFiles, std::string> group_lane_files(const std::string& group, LearnKind kind,
                                                            const GroupState& state, bool switch_on,
                                                            std::uint64_t now) {
  auto contrib = parse_own(kind, state.contrib);
  if (!contrib) return std::unexpected(contrib.error());
  GroupLaneFiles out;
  auto rebase = [&] {
    out.files[group + ".base"] = utils::to_bytes(state.contrib);
    out.new_base = state.contrib;
    return out;
  };
  if (state.last_base.empty()) {
    if (switch_on && has_content(*contrib)) return rebase();
    return out;
  }
  auto base = parse_own(kind, state.last_base);
  if (!base) return std::unexpected(base.error());
  const Contribution delta = contribution_delta(*contrib, *base);
  const std::string delta_text = format_contribution(delta);
  if (!base_agrees(*base, *contrib)) return rebase();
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
