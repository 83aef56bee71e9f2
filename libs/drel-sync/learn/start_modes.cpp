/*
 * Builds a library's first learning state from the requested start mode, the local tables and, for
 * a claim, another device's lane in the store. The old state file goes first, then the claimed
 * lane is read whole, the local tables seed the groups, the lane's contributions are laid over
 * them, and the statistics months are replaced or merged. Saving comes last, and only then does
 * the caller's state change. The order matters: seeding assigns whole group entries and would wipe
 * what the lane had put there. Fresh and ResetByMe skip all the middle steps and save a state that
 * holds only the library.
 */
#include "drel-sync/learn/start_modes.h"

#include <fmt/format.h>

#include <filesystem>
#include <sstream>

#include "drel-sync/crypto/object_name.h"
#include "drel-sync/errors/sync_error.h"
#include "drel-sync/ids.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/lane_index.h"
#include "drel-sync/learn/lane.h"
#include "drel-sync/learn/learn_state_file.h"
#include "drel-sync/learn/materialize.h"
#include "drel-sync/learn/row_changes.h"
#include "drel-sync/learn/stats_months.h"
#include "drel-sync/learn/table_files.h"
#include "drel-sync/learn/texts.h"
#include "drel-utils/fill.h"
#include "drel-utils/log.h"
#include "drel-utils/text.h"

namespace drel::sync {
namespace {

namespace fs = std::filesystem;
using LaneFiles = std::map<std::string, utils::Bytes>;

std::string_view as_text(const utils::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

SyncError unusable(std::string_view dev, std::string_view detail) {
  return SyncError::local(utils::fill(learn_text::kClaimLaneUnusable, dev, detail));
}

// The files are keyed by their names in the index, such as "pinyin/freq.base", not by the object
// names they are stored under.
struct ClaimedLane {
  Index index;
  LaneFiles files;
};

// The claimed lane's newest index and every file it names; none when the lane has no index.
SyncResult<std::optional<ClaimedLane>> read_claimed_lane(StorageBackend& backend, const SecretKey& files_key,
                                                         const std::string& dev) {
  if (!is_valid_device_id(dev)) return std::unexpected(SyncError::local(utils::fill(learn_text::kBadDeviceId, dev)));
  auto listed = list_lane_indexes(backend, lane_prefix(dev));
  if (!listed) return std::unexpected(SyncError::from(listed.error()));
  std::optional<std::uint64_t> top;
  for (const auto& entry : *listed) {
    // Entries of other devices are passed over, and the order of the listing does not matter:
    // generations 3, 7 and 5 of this device give 7.
    if (entry.device == dev && (!top || entry.gen > *top)) top = entry.gen;
  }
  // An empty optional is a success here, which lets the caller tell a device without a lane from a
  // store that could not be read.
  if (!top) return std::optional<ClaimedLane>{};
  auto sealed = backend.get(learn_index_key(dev, *top));
  if (!sealed) return std::unexpected(SyncError::from(sealed.error()));
  // The index was listed a moment ago but can be gone by now; that is an unusable lane, not an
  // absent one, so the claim fails instead of starting fresh.
  if (!*sealed) return std::unexpected(unusable(dev, utils::fill(learn_text::kClaimIndexGone, *top)));
  auto index = read_learn_index(files_key, dev, *top, **sealed);
  if (!index) return std::unexpected(unusable(dev, index.error()));
  ClaimedLane lane{*index, {}};
  // The lane is taken whole or not at all: one bad name, missing object or failed fetch ends the
  // read with an error, before anything local has been seeded.
  for (const auto& [name, hash] : index->objects) {
    if (!is_safe_key(name)) return std::unexpected(unusable(dev, utils::fill(learn_text::kBadObjectName, name)));
    const std::string object = object_name(files_key, hash);
    auto bytes = backend.get(learn_object_key(dev, object));
    if (!bytes) return std::unexpected(SyncError::from(bytes.error()));
    if (!*bytes) return std::unexpected(unusable(dev, utils::fill(learn_text::kClaimObjectMissing, name)));
    auto fetched = fetch_learn_object(files_key, object, hash, **bytes);
    if (!fetched)
      return std::unexpected(unusable(dev, utils::fill(learn_text::kClaimObjectFailed, name, fetched.error())));
    lane.files[name] = std::move(*fetched);
  }
  return std::optional<ClaimedLane>{std::move(lane)};
}

// A previous library's half-done rewrite: a group whose table carries the token has its
// pending state; the others keep their committed one.
void settle_pending(const LearnContext& context, LearnState& previous) {
  if (!previous.pending) return;
  for (auto& [name, next] : previous.pending->groups) {
    // Only the copy in memory is settled; nothing is written back to the previous library's state.
    // Without this step, growth would be measured from a base older than the table the rewrite had
    // already put in place.
    if (rewrite_reached_table(context.userdata_dir, name, previous.pending->token, next)) previous.groups[name] = next;
  }
}

// What grew since the previous library's last rewrite, without stamps: new rows whole, grown
// rows by their growth, rows whose extra values alone changed with count 0.
std::expected<Contribution, std::string> growth_since(const LearnContext& context, const LearnGroup& group,
                                                      const LearnTable& table, const std::string& previous_base) {
  auto baseline = parse_learn_table(group.kind, previous_base);
  if (!baseline) return std::unexpected(utils::fill(learn_text::kBaseBroken, log_text(baseline.error())));
  Contribution seed = empty_contribution(group.kind);
  record_table_changes(seed, table, *baseline, stamp_floor_from_seconds(context.now), context.device_id, {});
  // Only growth may count, so a row that also has a removal loses its upsert before the removals
  // themselves are dropped. Doing it in the other order would leave nothing to tell which upserts
  // to erase.
  for (const auto& [row, removal] : seed.removals) seed.upserts.erase(row);
  seed.removals.clear();
  // record_table_changes needs a time and a device, but the seed must not carry them: with default
  // stamps and a default epoch its rows do not appear newer than anything.
  for (auto& [row, upsert] : seed.upserts) upsert.stamp = Stamp{};
  seed.epoch = Stamp{};
  return seed;
}

// Links are followed, since status looks at the target. With the error code given, a missing or
// unreadable path yields false instead of an exception.
bool is_regular_table(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(fs::status(path, error));
}

// Gives each readable local table a group whose base is the table's present text. For a claim the
// contribution stays empty, so local rows are known but not counted; for a rejoin it holds the
// growth since the previous library.
std::expected<void, std::string> seed_from_local_tables(const LearnContext& context, const LearnStart& mode,
                                                        const std::optional<LearnState>& previous, LearnState& next,
                                                        std::vector<std::string>& warnings) {
  for (const auto& group : list_local_learn_tables(context.userdata_dir, true, true)) {
    if (!is_regular_table(group.path)) continue;
    auto loaded = load_table_lenient(group.name, group.kind, group.path, warnings);
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) continue;
    Contribution seed = empty_contribution(group.kind);
    if (mode.kind == LearnStart::Kind::Rejoin) {
      // Stays empty when there is no previous library or it never knew this group. The whole table
      // then counts as growth, so a new row with count 4 is seeded with 4.
      std::string base;
      if (previous) {
        if (auto it = previous->groups.find(group.name); it != previous->groups.end()) base = it->second.base;
      }
      auto grown = growth_since(context, group, (*loaded)->table, base);
      if (!grown) return std::unexpected(grown.error());
      seed = std::move(*grown);
    }
    // The text as loaded becomes the base, which is what a later rejoin from this library will
    // measure growth against.
    next.groups[group.name] = GroupState{format_contribution(seed), (*loaded)->text, {}, 0, {}};
  }
  return {};
}

// The encoding is checked before parsing, so text that is not UTF-8 gets its own message and never
// reaches the parser.
std::expected<Contribution, std::string> claimed_contribution(const std::string& dev, const std::string& name,
                                                              LearnKind kind, const utils::Bytes& bytes) {
  const std::string_view content = as_text(bytes);
  if (!utils::is_valid_utf8(content)) return std::unexpected(utils::fill(learn_text::kMirrorNotUtf8, dev, name));
  auto parsed = parse_contribution(kind, content);
  if (!parsed) {
    return std::unexpected(utils::fill(learn_text::kClaimedFileUnusable, dev, name, log_text(parsed.error())));
  }
  return std::move(*parsed);
}

// Expects the local tables to be seeded already: it fills in the contribution and last base of a
// group but leaves its `base` as seeded. A group with no local table gets a new entry here, with
// an empty base.
std::expected<void, std::string> take_over_lane(const LearnContext& context, const std::string& dev,
                                                const ClaimedLane& lane, LearnState& next) {
  for (const auto& [name, bytes] : lane.files) {
    if (!name.ends_with(".base")) continue;
    // Cuts the five characters of ".base", so "pinyin/freq.base" gives "pinyin/freq". Walking the
    // base files alone means that a delta is read only through its base.
    const std::string group = name.substr(0, name.size() - 5);
    auto table = group_table_file(group);
    if (!table) continue;
    auto base = claimed_contribution(dev, name, table->kind, bytes);
    if (!base) return std::unexpected(base.error());
    Contribution contribution = std::move(*base);
    if (auto delta_file = lane.files.find(group + ".delta"); delta_file != lane.files.end()) {
      auto delta = claimed_contribution(dev, delta_file->first, table->kind, delta_file->second);
      if (!delta) return std::unexpected(delta.error());
      contribution = combine_contributions(std::move(contribution), *delta);
    }
    GroupState& state = next.groups[group];
    state.contrib = format_contribution(contribution);
    // Holds the base file exactly as fetched, without the delta that was combined into `contrib`,
    // so the two differ whenever a delta added something.
    state.last_base = std::string(as_text(bytes));
    state.base_at = context.now;
  }
  // From here on the device writes under the claimed id: the index, its generation and the owner
  // value have to come from the same lane.
  next.own_index = lane.index;
  next.index_gen = lane.index.gen;
  next.device = dev;
  next.owner_nonce = lane.index.owner;
  return {};
}

// The pointers refer to the lane's own files, so the lane must outlive the map. No lane gives an
// empty map.
std::map<std::string, const utils::Bytes*> claimed_months(const ClaimedLane* lane) {
  std::map<std::string, const utils::Bytes*> months;
  if (lane == nullptr) return months;
  for (const auto& [name, bytes] : lane->files) {
    // Eighteen characters are the six of "stats/" and twelve for a name like "2024-05.toml"; the
    // length test lets the later substr calls cut at fixed places.
    if (name.size() == 18 && name.starts_with("stats/") && is_month_file_name(name.substr(6))) months[name] = &bytes;
  }
  return months;
}

// The local file's leading comment lines, each with a line feed.
std::string comment_header(std::string_view local) {
  // Stops at the first blank line or the first that is not a comment, so comments further down are
  // not collected. The header is kept apart because parsing the month into a TOML table drops
  // comments.
  std::string header;
  for (std::string_view line : utils::split_lines(local)) {
    const auto trimmed = utils::trim_unicode_whitespace(line);
    if (trimmed.empty() || !trimmed.starts_with('#')) break;
    header.append(line);
    header.push_back('\n');
  }
  return header;
}

// Adds the claimed month's days the local month lacks; the local value wins for a day in both.
std::expected<void, std::string> merge_claimed_month(const LearnContext& context, const std::string& dev,
                                                     const std::string& name, const utils::Bytes& claimed) {
  const fs::path path = context.userdata_dir / "data" / "stats" / name.substr(6);
  auto local = read_file_if_exists(path);
  if (!local) return std::unexpected(local.error());
  auto fail = [&](std::string_view why) {
    return std::unexpected(utils::fill(learn_text::kClaimMonthUnusable, dev, name, why));
  };
  auto theirs = parse_stats_month(claimed);
  if (!theirs) return fail(theirs.error());
  std::string header;
  // Without a local file the claimed month is written as it is. With one, the local table becomes
  // the result and only missing days are added, so other keys keep their local state.
  toml::table result = *theirs;
  if (*local) {
    const std::string_view local_text = as_text(**local);
    if (utils::is_valid_utf8(local_text)) header = comment_header(local_text);
    auto mine = parse_stats_month(**local);
    if (!mine) return fail(mine.error());
    result = *mine;
    if (const toml::table* their_days = theirs->get_as<toml::table>("days")) {
      if (!result.contains("days")) result.insert("days", toml::table{});
      toml::table* days = result.get_as<toml::table>("days");
      if (days == nullptr) return fail(learn_text::kClaimDaysNotTable);
      for (const auto& [day, value] : *their_days) {
        // With local days 2 = 5 and 3 = 1 and claimed days 1 = 9 and 2 = 7, the result is 1 = 9, 2
        // = 5 and 3 = 1.
        if (!days->contains(day.str())) days->insert(day, value);
      }
    }
  }
  std::ostringstream out;
  out << header << result << '\n';
  if (auto written = write_file_replacing(path, utils::as_bytes(out.str())); !written) {
    return std::unexpected(utils::fill(learn_text::kWriteFailed, utils::display_path(path), written.error()));
  }
  return {};
}

std::expected<void, std::string> take_over_months(const LearnContext& context, LearnCoreRequests& core,
                                                  const LearnStart& mode, const ClaimedLane* lane) {
  const auto months = claimed_months(lane);
  if (mode.old_counted) {
    utils::json::Value texts_by_month = utils::json::Value::object();
    for (const auto& [name, bytes] : months) {
      const std::string_view content = as_text(*bytes);
      if (!utils::is_valid_utf8(content)) {
        utils::log_sync(utils::fill(learn_text::kClaimMonthNotUtf8, mode.dev, name));
        return {};
      }
      // Takes the month out of the name: "stats/2024-05.toml" gives "2024-05".
      texts_by_month[name.substr(6, 7)] = std::string(content);
    }
    // Sent even when there are no claimed months. An empty object then replaces the local
    // statistics.
    auto replaced = core.request("stats.replaceMonths", utils::json::Value{{"months", texts_by_month}});
    // The claimed months exist nowhere else on this device: a refusal must fail the claim so
    // that it is tried again, not be lost behind a success.
    if (!replaced) return std::unexpected(utils::fill(learn_text::kClaimReplaceMonthsFailed, replaced.error().text));
    return {};
  }
  // Each month stands alone when merging: one that cannot be merged is logged and left, and the
  // claim goes on with the rest.
  for (const auto& [name, bytes] : months) {
    if (auto merged = merge_claimed_month(context, mode.dev, name, *bytes); !merged) {
      utils::log_sync(utils::fill(learn_text::kClaimMonthSkipped, name.substr(6), merged.error()));
    }
  }
  return {};
}

}  // namespace

std::string learn_start_text(const LearnStart& start) {
  switch (start.kind) {
    case LearnStart::Kind::Fresh: return "Fresh";
    case LearnStart::Kind::ResetByMe: return "ResetByMe";
    case LearnStart::Kind::Rejoin: return "Rejoin";
    case LearnStart::Kind::Claim: break;
  }
  // The id goes through the JSON writer so that quotes inside it are escaped and the text stays
  // readable as one value.
  return fmt::format("Claim {{ dev: {}, old_counted: {} }}", utils::json::dump_compact(utils::json::Value(start.dev)),
                     start.old_counted);
}

std::expected<void, std::string> initialise_learn_state(const LearnContext& context, LearnCoreRequests& core,
                                                        LearnState& state, const LearnStart& requested,
                                                        StorageBackend& backend, const SecretKey& files_key) {
  const fs::path dir = learn_state_dir(context.state_dir, context.library);
  std::error_code error;
  // Removing a file that is not there is no error. Since this comes first, any later failure
  // leaves the library without a saved state.
  fs::remove(dir / kLearnStateFileName, error);
  if (error) return std::unexpected(utils::fill(learn_text::kOldStateRemoveFailed, error.message()));

  LearnState next;
  next.library = context.library;
  LearnStart mode = requested;
  std::optional<ClaimedLane> lane;
  if (mode.kind == LearnStart::Kind::Claim) {
    auto claimed = read_claimed_lane(backend, files_key, mode.dev);
    if (!claimed) return std::unexpected(user_text(claimed.error()));
    lane = std::move(*claimed);
    // With no lane and nothing counted before, there is nothing to take over, so the claim becomes
    // a fresh start. If old_counted is set it stays a claim, because the local data must still be
    // marked as counted and the months replaced.
    if (!lane && !mode.old_counted) {
      utils::log_sync(utils::fill(learn_text::kClaimNoLane, mode.dev));
      mode = LearnStart::fresh();
    }
  }
  std::optional<LearnState> previous;
  if (mode.kind == LearnStart::Kind::Rejoin) {
    previous = find_previous_learn_state(context.state_dir, context.library);
    if (previous) settle_pending(context, *previous);
  }
  std::vector<std::string> warnings;
  if (mode.kind == LearnStart::Kind::Rejoin || mode.kind == LearnStart::Kind::Claim) {
    if (auto seeded = seed_from_local_tables(context, mode, previous, next, warnings); !seeded) {
      return std::unexpected(seeded.error());
    }
  }
  if (mode.kind == LearnStart::Kind::Claim) {
    if (lane) {
      if (auto taken = take_over_lane(context, mode.dev, *lane, next); !taken) return std::unexpected(taken.error());
    }
    // Months change before the state is saved. Repeating a merge after a failed save is harmless
    // to the days, as those added the first time are now local and win.
    if (auto months = take_over_months(context, core, mode, lane ? &*lane : nullptr); !months) {
      return std::unexpected(months.error());
    }
  }
  for (const auto& warning : warnings) utils::log_sync(warning);
  if (auto saved = save_learn_state(context, next); !saved) return std::unexpected(saved.error());
  state = std::move(next);
  return {};
}

}  // namespace drel::sync
