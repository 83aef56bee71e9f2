#include "drel-sync/learn/materialize.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <span>

#include "drel-sync/ids.h"
#include "drel-sync/learn/decimal.h"
#include "drel-sync/learn/learn_state_file.h"
#include "drel-sync/learn/mirror_reading.h"
#include "drel-sync/learn/peer_mirrors.h"
#include "drel-sync/learn/row_changes.h"
#include "drel-sync/learn/row_merge.h"
#include "drel-sync/learn/texts.h"
#include "drel-utils/codec.h"
#include "drel-utils/fill.h"
#include "drel-utils/log.h"
#include "drel-utils/path_segments.h"
#include "drel-utils/text.h"

namespace drel::sync {
namespace {

using Refs = std::vector<ContributionView>;

// An own removal older than this is forgotten once no peer still holds an older upsert.
inline constexpr std::uint64_t kRemovalKeepMillis = 2592000000ULL;

bool is_folder(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

std::string make_token(platform::Random& random) {
  std::array<std::uint8_t, 8> bytes{};
  random.fill(bytes);
  return utils::hex_encode(utils::ByteView(bytes.data(), bytes.size()));
}

// What a rebuild changes of a group's stored state. A text left none stays as stored: a large
// group's texts are not copied only to be found equal to themselves.
struct GroupChange {
  std::optional<std::string> contrib;
  std::optional<std::string> base;
  std::map<std::string, std::uint64_t> peer_seen;
};

struct GroupOutcome {
  std::string name;
  std::filesystem::path path;
  GroupChange change;
  bool rewrite = false;  // the table is written anew: its text is the changed base
};

// Whether `change` leaves `group` as it is.
bool changes_nothing(const GroupChange& change, const GroupState& group) {
  return (!change.contrib || *change.contrib == group.contrib) && (!change.base || *change.base == group.base) &&
         change.peer_seen == group.peer_seen;
}

void apply(GroupChange&& change, GroupState& group) {
  if (change.contrib) group.contrib = std::move(*change.contrib);
  if (change.base) group.base = std::move(*change.base);
  group.peer_seen = std::move(change.peer_seen);
}

// One group's outcome; none when the group is skipped this round or its state stays as it is.
using GroupResult = std::expected<std::optional<GroupOutcome>, std::string>;

// Each mirror file is read and parsed once per group, although the last merged generation of
// a peer and its current one are usually the same.
// With a memo, a mirror whose files have not changed since an earlier step read them is not read
// at all: the memo keeps what that step read.
class MirrorReads {
 public:
  MirrorReads(const std::filesystem::path& dir, const LearnGroup& group, LearnMemo* memo)
      : dir_(dir), group_(group), memo_(memo) {}
  // Null when the mirror has no contribution for the group.
  std::expected<const PackedContribution*, std::string> get(const std::string& device, std::uint64_t gen) {
    auto key = std::pair{device, gen};
    if (memo_) {
      auto found = remembered_.find(key);
      if (found != remembered_.end()) return found->second;
      auto one = memo_->mirror(dir_, device, gen, group_.name, group_.kind);
      if (one) remembered_.emplace(std::move(key), *one);
      return one;
    }
    auto found = read_.find(key);
    if (found == read_.end()) {
      auto one = read_packed_mirror(dir_, device, gen, group_.name, group_.kind);
      if (!one) return std::unexpected(one.error());
      found = read_.emplace(std::move(key), std::move(*one)).first;
    }
    return found->second ? &*found->second : nullptr;
  }

 private:
  const std::filesystem::path& dir_;
  const LearnGroup& group_;
  LearnMemo* memo_;
  std::map<std::pair<std::string, std::uint64_t>, std::optional<PackedContribution>> read_;
  std::map<std::pair<std::string, std::uint64_t>, const PackedContribution*> remembered_;
};

struct PeerContributions {
  std::map<std::string, std::uint64_t> seen;
  Refs list;
};

// The peers' current contributions, falling back per peer to the mirror merged last time.
// None when a peer has neither (the group is skipped; the warnings say why).
std::optional<PeerContributions> read_current_peers(const LearnState& state, const GroupState& stored,
                                                    MirrorReads& mirrors, const LearnGroup& group,
                                                    std::vector<std::string>& warnings) {
  PeerContributions peers;
  std::vector<std::string> group_warnings;
  for (const auto& [device, gen] : state.peer_seen) {
    auto current = mirrors.get(device, gen);
    if (current) {
      peers.seen[device] = gen;
      if (*current) peers.list.emplace_back(**current);
      continue;
    }
    group_warnings.push_back(utils::fill(learn_text::kFallBackToOldMirror, current.error()));
    auto old_gen = stored.peer_seen.find(device);
    if (old_gen == stored.peer_seen.end()) continue;
    auto old = mirrors.get(device, old_gen->second);
    if (!old) {
      warnings.insert(warnings.end(), group_warnings.begin(), group_warnings.end());
      warnings.push_back(utils::fill(learn_text::kGroupMirrorUnusable, group.name, old.error()));
      return std::nullopt;
    }
    peers.seen[device] = old_gen->second;
    if (*old) peers.list.emplace_back(**old);
  }
  warnings.insert(warnings.end(), group_warnings.begin(), group_warnings.end());
  return peers;
}

// The own entries clean_own drops: upserts superseded by a newer version anywhere, and removals
// old enough that no peer still needs them to hide an older upsert.
struct OwnDrops {
  std::vector<RowKey> upserts;
  std::vector<RowKey> removals;
};

OwnDrops own_drops(ContributionView own, ContributionRefs peers, std::uint64_t now_ms) {
  Refs list{own};
  list.insert(list.end(), peers.begin(), peers.end());
  OwnDrops drops{stale_row_keys(own, list), {}};
  Stamp upsert;
  own.each_removal([&](const RowKey& row, const Stamp& stamp) {
    if (now_ms < saturating_add(stamp.gen, kRemovalKeepMillis)) return;
    for (const ContributionView& peer : peers) {
      if (peer.upsert_stamp(row, upsert) && upsert < stamp) return;
    }
    drops.removals.push_back(row);
  });
  return drops;
}

void clean_own(Contribution& own, ContributionRefs peers, std::uint64_t now_ms) {
  const OwnDrops drops = own_drops(own, peers, now_ms);
  for (const RowKey& row : drops.upserts) own.upserts.erase(row);
  for (const RowKey& row : drops.removals) own.removals.erase(row);
}

// The first moment an own removal kept now becomes old enough to be forgotten.
std::uint64_t removals_kept_until(ContributionView own, std::uint64_t now_ms) {
  std::uint64_t until = std::numeric_limits<std::uint64_t>::max();
  own.each_removal([&](const RowKey&, const Stamp& stamp) {
    const std::uint64_t forget_at = saturating_add(stamp.gen, kRemovalKeepMillis);
    if (forget_at > now_ms) until = std::min(until, forget_at);
  });
  return until;
}

// The folders holding the group's files in every mirror the rebuild may read.
std::vector<std::pair<std::filesystem::path, FileSight>> mirror_folder_sights(LearnMemo& memo,
                                                                              const std::filesystem::path& dir,
                                                                              const LearnGroup& group,
                                                                              const GroupState& stored,
                                                                              const LearnState& state) {
  std::vector<std::pair<std::filesystem::path, FileSight>> out;
  auto add = [&](const std::map<std::string, std::uint64_t>& seen) {
    for (const auto& [device, gen] : seen) {
      if (!is_valid_device_id(device)) continue;
      auto folder = utils::join_relative_path(peer_mirror_dir(dir, device, gen), group.name + ".base").parent_path();
      out.emplace_back(folder, memo.look_folder_once(folder));
    }
  };
  add(stored.peer_seen);
  add(state.peer_seen);
  return out;
}

// The contributions of the group's mirrors merged last time; none when one is unusable (the
// group is skipped, with a warning).
std::optional<Refs> read_merged_mirrors(const GroupState& stored, MirrorReads& mirrors, const LearnGroup& group,
                                        std::vector<std::string>& warnings) {
  Refs refs;
  for (const auto& [device, gen] : stored.peer_seen) {
    auto old = mirrors.get(device, gen);
    if (!old) {
      warnings.push_back(utils::fill(learn_text::kGroupMirrorUnusable, group.name, old.error()));
      return std::nullopt;
    }
    if (*old) refs.emplace_back(**old);
  }
  return refs;
}

struct OwnRead {
  Contribution contribution;
  bool formatted = false;  // the stored text is format_contribution of it
};

// The group's own contribution as stored, from the memo's parsed texts when there is a memo.
std::expected<OwnRead, std::string> read_own(const LearnGroup& group, const std::string& text, LearnMemo* memo) {
  OwnRead out{empty_contribution(group.kind), false};
  auto broken = [](const LearnFormatError& error) {
    return std::unexpected(utils::fill(learn_text::kOwnContributionBroken, log_text(error)));
  };
  if (memo) {
    auto taken = memo->take_contribution(group.name, group.kind, text);
    if (!taken) return broken(taken.error());
    out.contribution = std::move(taken->contribution);
    out.formatted = taken->formatted;
  } else if (!text.empty()) {
    auto parsed = parse_contribution(group.kind, text);
    if (!parsed) return broken(parsed.error());
    out.contribution = std::move(*parsed);
  }
  return out;
}

// What the next steps read again: the own contribution as rebuilt when it was parsed, and the
// table unless rewritten.
void keep_read(LearnMemo& memo, const GroupOutcome& outcome, const GroupState& stored, std::optional<Contribution> own,
               std::optional<LoadedTable> loaded) {
  if (own)
    memo.keep_contribution(outcome.name, outcome.change.contrib ? *outcome.change.contrib : stored.contrib,
                           std::move(*own));
  if (outcome.rewrite) {
    memo.forget_table(outcome.name);
  } else if (loaded) {
    memo.keep_table(outcome.name, std::move(*loaded));
  }
}

// The table's rows outside `rows` (from any source with done, key, row and advance, in row order),
// then `merged` in their place, in row order, as the table format takes them.
template <class Rows>
void put_rows_around(Rows&& current, const std::set<RowKey>& rows, const TableRows& merged, const TableRowSink& take) {
  std::vector<std::string_view> extras;
  auto put = [&](const TableRow& row) {
    extras.assign(row.extras.begin(), row.extras.end());
    take(TableRowView{row.key, row.text, row.count, extras});
  };
  auto next_merged = merged.begin();
  for (; !current.done(); current.advance()) {
    for (; next_merged != merged.end() && next_merged->first < current.key(); ++next_merged) put(next_merged->second);
    if (!rows.contains(current.key())) put(current.row());
  }
  for (; next_merged != merged.end(); ++next_merged) put(next_merged->second);
}

// A table's rows of `wanted`, walked from its text; none when its rows are not in strictly
// ascending order (a row written twice), as a table written here always has them.
std::optional<TableRows> rows_of_text(LearnKind kind, std::string_view text, const std::set<RowKey>& wanted) {
  auto rows = TableRowCursor::open(kind, text);
  if (!rows) return std::nullopt;
  TableRows out;
  std::optional<RowKey> previous;
  for (; !rows->done(); rows->advance()) {
    if (previous && !(*previous < rows->key())) return std::nullopt;
    if (wanted.contains(rows->key())) out.emplace_hint(out.end(), rows->key(), rows->row());
    previous = rows->key();
  }
  return out;
}

// The rebuild of a group whose only change since its last quiet rebuild is the recording of
// some rows' edits: every other row merges as it did then, to what the table holds, so only the
// edited rows are merged and the table's other rows are taken as they are. None when that does
// not hold (the table moved since the recording, an entry would be dropped): the whole rebuild
// then runs. No outcome when the group's state stays as it is.
std::optional<std::optional<GroupOutcome>> merge_edited_rows(const LearnState& state, const LearnGroup& group,
                                                             const GroupState& stored, const std::string& token,
                                                             LearnMemo& memo, std::uint64_t now_ms,
                                                             std::vector<std::string>& warnings) {
  auto since = memo.edits_since_quiet(group.name, stored, state, now_ms);
  if (!since) return std::nullopt;
  const FileSight table_sight = memo.look(group.path);
  auto text = read_table_text(group.path);
  if (!text || *text != stored.base) return std::nullopt;
  const RowEdits& edits = *since->edits;
  // The table's rows as the memo holds them parsed; without them, the edited ones are found by a
  // walk over the text, and the others written from it as they are walked again.
  const LoadedTable* current = memo.table(group.name, *text);
  TableRows edited;
  if (current) {
    for (const RowKey& row : edits.rows) {
      if (auto it = current->table.rows.find(row); it != current->table.rows.end()) edited.insert(*it);
    }
  } else if (edits.table_rows) {
    // The recording walked this very text (its print is the one it left) and kept those rows.
    edited = *edits.table_rows;
  } else {
    // The walk reads the text as its frame does: both read, or neither does.
    auto rows = rows_of_text(group.kind, *text, edits.rows);
    if (!rows) return std::nullopt;
    edited = std::move(*rows);
  }
  // The own entries of those rows alone: the contribution's other entries are not needed whole.
  // The recording that wrote the text from them still has them.
  auto own = edits.own                ? LearnResult<Contribution>(*edits.own)
             : stored.contrib.empty() ? empty_contribution(group.kind)
                                      : parse_contribution_rows(group.kind, stored.contrib, edits.rows);
  if (!own) return std::nullopt;

  Contribution& own_rows = *own;
  const Refs peers(edits.peers.begin(), edits.peers.end());
  const std::size_t own_entries = own_rows.upserts.size() + own_rows.removals.size();
  clean_own(own_rows, peers, now_ms);
  if (own_rows.upserts.size() + own_rows.removals.size() != own_entries) return std::nullopt;

  Refs list{own_rows};
  list.insert(list.end(), peers.begin(), peers.end());
  const TableRows merged = merge_rows(group.kind, list, edited);

  std::optional<std::string> new_text;
  const std::size_t first_warning = warnings.size();
  if (merged != edited) {
    // The frame and the rows to write around the merged ones, read only for a table rewritten.
    std::optional<TableFrame> frame;
    std::optional<TableRowCursor> walk;
    if (!current) {
      auto parsed = parse_learn_table_frame(group.kind, *text);
      auto opened = TableRowCursor::open(group.kind, *text);
      if (!parsed || !opened) return std::nullopt;
      frame = std::move(*parsed);
      walk = std::move(*opened);
    }
    const LearnTable& around = current ? current->table : frame->table;
    auto each_row = [&](const TableRowSink& take) {
      if (current) return put_rows_around(RowMapCursor(current->table.rows), edits.rows, merged, take);
      put_rows_around(*walk, edits.rows, merged, take);
    };
    new_text = format_learn_table_with(around, each_row, group.kind, group.name, token, &warnings);
  }
  // What the next edits start from: every row merges to what the table then holds, unless the
  // table leaves a merged row out.
  if (warnings.size() == first_warning) {
    QuietGroup quiet = *since->quiet;
    quiet.table = table_sight;
    quiet.contrib = edits.contrib_after;
    quiet.base = new_text ? text_print(*new_text) : edits.base_after;
    quiet.until_ms = std::min(quiet.until_ms, removals_kept_until(own_rows, now_ms));
    memo.remember_quiet_group(group.name, std::move(quiet));
  } else {
    memo.forget_group(group.name);
  }
  if (new_text) memo.forget_table(group.name);
  memo.count_rows_merged();
  // Neither the table nor the peers merged move: the group's state stays as it is.
  if (!new_text && stored.peer_seen == state.peer_seen) return std::optional<GroupOutcome>{};
  GroupOutcome outcome{group.name, group.path, {std::nullopt, std::move(new_text), state.peer_seen}, false};
  outcome.rewrite = outcome.change.base.has_value();
  return std::optional<GroupOutcome>{std::move(outcome)};
}

// What the memo settles without a full rebuild: a quiet group skipped, or only its edited rows
// merged. None when the group needs the full rebuild (the memo then forgets it).
std::optional<GroupResult> outcome_from_memo(const LearnState& state, const LearnGroup& group, const GroupState& known,
                                             const std::string& token, LearnMemo& memo, std::uint64_t now_ms,
                                             std::vector<std::string>& warnings) {
  if (const auto* quiet = memo.quiet_group(group.name, group.path, known, state, now_ms)) {
    warnings.insert(warnings.end(), quiet->begin(), quiet->end());
    // Skipped like a group with nothing to rebuild: its state stays as it is, uncopied.
    return GroupResult{std::optional<GroupOutcome>{}};
  }
  auto merged = merge_edited_rows(state, group, known, token, memo, now_ms, warnings);
  memo.forget_row_edits(group.name);
  if (!merged) {
    memo.forget_group(group.name);
    return std::nullopt;
  }
  if (*merged && (*merged)->rewrite && !utils::is_valid_utf8(*(*merged)->change.base)) {
    return GroupResult{std::unexpected(std::string(learn_text::kResultNotUtf8))};
  }
  return GroupResult{std::move(*merged)};
}

// The own contribution as the rebuild merges it: parsed, or packed when it stays as stored.
struct OwnForMerge {
  std::optional<Contribution> parsed;
  std::optional<PackedContribution> packed;
  std::optional<std::string> next_text;  // the text the group's next state holds; none: as stored
  ContributionView view() const { return parsed ? ContributionView(*parsed) : ContributionView(*packed); }
};

// The own contribution of a table at its base, read packed, when every entry stands: none older
// than its epoch and none clean_own drops, so the rebuild changes nothing of it and a large group
// that owns its rows never holds them parsed. None otherwise (or when the text does not read):
// the contribution is then parsed and changed as before.
std::optional<PackedContribution> own_standing_packed(const LearnGroup& group, const std::string& text,
                                                      ContributionRefs peers, std::uint64_t now_ms) {
  auto packed = text.empty() ? LearnResult<PackedContribution>(PackedContribution(empty_contribution(group.kind)))
                             : PackedContribution::parse(group.kind, text);
  if (!packed) return std::nullopt;
  const ContributionView own(*packed);
  bool older = false;
  auto before_epoch = [&](const RowKey&, const Stamp& stamp) { older = older || stamp < packed->epoch(); };
  own.each_upsert(before_epoch);
  own.each_removal(before_epoch);
  if (older) return std::nullopt;
  const OwnDrops drops = own_drops(own, peers, now_ms);
  if (!drops.upserts.empty() || !drops.removals.empty()) return std::nullopt;
  return std::move(*packed);
}

// Takes the user's changes since the base into the parsed own contribution and cleans it; the
// text the group's next state holds, none when that is the stored one.
std::expected<std::optional<std::string>, std::string> own_after_changes(
    const LearnContext& context, const LearnGroup& group, const LoadedTable& current, const GroupState& stored,
    ContributionRefs merged_before, ContributionRefs peers, Contribution& own, bool formatted) {
  const std::uint64_t now_ms = stamp_floor_from_seconds(context.now);
  const std::size_t own_entries = own.upserts.size() + own.removals.size();
  // A table at its base (its edits were recorded before the round) is its base parsed already.
  std::optional<LearnTable> parsed_base;
  if (current.text != stored.base) {
    auto base = parse_learn_table(group.kind, stored.base);
    if (!base) return std::unexpected(utils::fill(learn_text::kBaseBroken, log_text(base.error())));
    parsed_base = std::move(*base);
  }
  // The user's changes since the base are taken into the own contribution before the merge
  // rewrites the table, or the rewrite would erase them.
  record_table_changes(own, current.table, parsed_base ? *parsed_base : current.table, now_ms, context.device_id,
                       merged_before);
  const bool at_base = !parsed_base;
  parsed_base.reset();
  clean_own(own, peers, now_ms);
  // A table at its base only loses entries here: with none lost the stored text is the text again.
  const bool kept = formatted && at_base && own.upserts.size() + own.removals.size() == own_entries;
  if (kept) return std::nullopt;
  std::string text = format_contribution(own);
  if (text == stored.contrib) return std::nullopt;
  return text;
}

// The table's merged text, none when the merge keeps its rows. A table read without its rows
// (`walked`) has them walked from its text, unless they are not in the order a table written
// here holds them: the table is then parsed after all.
std::optional<std::string> merge_table(const LearnGroup& group, ContributionRefs list, const LoadedTable& current,
                                       bool walked, const std::string& token, std::vector<std::string>& warnings) {
  if (walked) {
    const std::optional<bool> kept = merge_keeps_rows(group.kind, list, current.text);
    if (kept && *kept) return std::nullopt;
    if (kept) {
      auto text = format_merged_table(group.kind, list, current.table, current.text, group.name, token, &warnings);
      if (text) return text;
    }
    std::vector<std::string> told;  // the frame's read told them already
    auto parsed = parse_table_lenient(group.name, group.kind, current.text, told);
    // A table whose frame reads reads whole; were it not so, it would stay as it is.
    if (!parsed) return std::nullopt;
    return merge_table(group, list, *parsed, false, token, warnings);
  }
  if (merge_keeps_rows(group.kind, list, current.table.rows)) return std::nullopt;
  return format_merged_table(group.kind, list, current.table, group.name, token, &warnings);
}

// What a rebuild that changes nothing will have read, as it looked before the reads: the table and
// the folders of the mirrors it may merge.
QuietGroup sights_before_reading(LearnMemo& memo, const std::filesystem::path& dir, const LearnGroup& group,
                                 const GroupState* known, const LearnState& state) {
  QuietGroup seen;
  seen.table = memo.look(group.path);
  if (known) seen.mirror_folders = mirror_folder_sights(memo, dir, group, *known, state);
  return seen;
}

// The group's table as the rebuild reads it: parsed as the recording before the round left it
// (`remembered`), or read now (`loaded`): whole, or for a table at its base its frame alone, its
// rows then walked from its text (`walked`).
struct TableRead {
  const LoadedTable* remembered = nullptr;
  std::optional<LoadedTable> loaded;
  bool walked = false;
  const LoadedTable& current() const { return remembered ? *remembered : *loaded; }
};

// The group's table; none when the group waits this round (the warnings say why).
std::expected<std::optional<TableRead>, std::string> read_group_table(const LearnGroup& group, const GroupState* known,
                                                                      LearnMemo* memo,
                                                                      std::vector<std::string>& warnings) {
  auto text = read_table_text(group.path);
  if (!text) {
    // A folder where the table belongs cannot be rewritten either: that group waits, while a
    // failure for the whole call would hold back every group, round after round.
    if (!is_folder(group.path)) return std::unexpected(text.error());
    warnings.push_back(text.error());
    return std::nullopt;
  }
  TableRead read;
  // The bytes the recording before the round read are not parsed again.
  read.remembered = memo ? memo->table(group.name, *text) : nullptr;
  if (read.remembered) return read;
  // A table at its base is read without its rows: they are walked from its text, so a rebuild
  // that keeps them (a new process's first round over a quiet group) never holds them.
  read.walked = known && *text == known->base;
  read.loaded = read.walked ? table_frame_lenient(group.name, group.kind, std::move(*text), warnings)
                            : parse_table_lenient(group.name, group.kind, std::move(*text), warnings);
  if (!read.loaded) return std::nullopt;
  return read;
}

// The own contribution the rebuild merges: read packed when every entry stands, else parsed and
// changed as the rebuild needs.
std::expected<OwnForMerge, std::string> own_for_merge(const LearnContext& context, const LearnGroup& group,
                                                      const TableRead& table, const GroupState& stored,
                                                      ContributionRefs merged_before, ContributionRefs peers,
                                                      LearnMemo* memo) {
  OwnForMerge own;
  if (table.walked) {
    own.packed = own_standing_packed(group, stored.contrib, peers, stamp_floor_from_seconds(context.now));
  }
  if (own.packed) {
    if (!own.packed->formats_as(stored.contrib)) own.next_text = format_contribution(own.packed->unpacked());
    return own;
  }
  auto own_read = read_own(group, stored.contrib, memo);
  if (!own_read) return std::unexpected(own_read.error());
  own.parsed = std::move(own_read->contribution);
  auto next = own_after_changes(context, group, table.current(), stored, merged_before, peers, *own.parsed,
                                own_read->formatted);
  if (!next) return std::unexpected(next.error());
  own.next_text = std::move(*next);
  return own;
}

// The group's outcome of merging the own and the peers' contributions into its table.
std::expected<GroupOutcome, std::string> merged_outcome(const LearnGroup& group, OwnForMerge& own,
                                                        PeerContributions& peers, const TableRead& table,
                                                        const GroupState& stored, const std::string& token,
                                                        std::vector<std::string>& warnings) {
  Refs list{own.view()};
  list.insert(list.end(), peers.list.begin(), peers.list.end());
  GroupOutcome outcome{group.name, group.path, {std::move(own.next_text), std::nullopt, std::move(peers.seen)}, false};
  const LoadedTable& current = table.current();
  // Rows unchanged: the table stays as the user has it, byte for byte, and is the new base.
  auto merged = merge_table(group, list, current, table.walked, token, warnings);
  if (!merged) {
    if (current.text != stored.base) outcome.change.base = current.text;
    return outcome;
  }
  if (!utils::is_valid_utf8(*merged)) return std::unexpected(std::string(learn_text::kResultNotUtf8));
  outcome.change.base = std::move(*merged);
  outcome.rewrite = true;
  return outcome;
}

// Notes a table at its base that rebuilt to no change: it does so again while nothing it read
// moves. `seen` holds the sights taken before the reads, `warnings` those the rebuild gave.
void remember_quiet_rebuild(LearnMemo& memo, QuietGroup seen, const LearnGroup& group, const GroupState& stored,
                            const LearnState& state, ContributionView own, std::uint64_t now_ms,
                            std::span<const std::string> warnings) {
  seen.contrib = memo.state_text_print(group.name, StateText::Contrib, stored.contrib);
  seen.base = memo.state_text_print(group.name, StateText::Base, stored.base);
  seen.group_seen = stored.peer_seen;
  seen.peer_seen = state.peer_seen;
  seen.until_ms = removals_kept_until(own, now_ms);
  seen.warnings.assign(warnings.begin(), warnings.end());
  memo.remember_quiet_group(group.name, std::move(seen));
}

GroupResult materialize_one(const LearnContext& context, const LearnState& state, const std::filesystem::path& dir,
                            std::vector<std::string>& warnings, const LearnGroup& group, const std::string& token,
                            LearnMemo* memo) {
  const std::uint64_t now_ms = stamp_floor_from_seconds(context.now);
  const auto found = state.groups.find(group.name);
  const GroupState* known = found != state.groups.end() ? &found->second : nullptr;
  if (memo && known) {
    if (auto remembered = outcome_from_memo(state, group, *known, token, *memo, now_ms, warnings)) {
      return std::move(*remembered);
    }
  }
  const std::size_t first_warning = warnings.size();
  QuietGroup seen;
  if (memo) seen = sights_before_reading(*memo, dir, group, known, state);
  auto read = read_group_table(group, known, memo, warnings);
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::optional<GroupOutcome>{};
  TableRead& table = **read;

  const GroupState no_state;
  const GroupState& stored = known ? *known : no_state;
  MirrorReads mirrors(dir, group, memo);
  auto old_refs = read_merged_mirrors(stored, mirrors, group, warnings);
  if (!old_refs) return std::optional<GroupOutcome>{};
  auto peers = read_current_peers(state, stored, mirrors, group, warnings);
  if (!peers) return std::optional<GroupOutcome>{};

  auto own = own_for_merge(context, group, table, stored, *old_refs, peers->list, memo);
  if (!own) return std::unexpected(own.error());
  auto outcome = merged_outcome(group, *own, *peers, table, stored, token, warnings);
  if (!outcome) return std::unexpected(outcome.error());
  // A rewrite is written even when it gives back the stored base: the table the user has differs.
  const bool unchanged = known && !outcome->rewrite && changes_nothing(outcome->change, stored);
  if (memo && unchanged) {
    remember_quiet_rebuild(*memo, std::move(seen), group, stored, state, own->view(), now_ms,
                           std::span<const std::string>(warnings).subspan(first_warning));
  }
  // A table read without its rows is no table to keep parsed.
  if (table.walked) table.loaded.reset();
  if (memo) keep_read(*memo, *outcome, stored, std::move(own->parsed), std::move(table.loaded));
  if (unchanged) return std::optional<GroupOutcome>{};
  return std::optional<GroupOutcome>{std::move(*outcome)};
}

}  // namespace

std::expected<std::uint64_t, std::string> materialize_groups(const LearnContext& context, LearnState& state,
                                                             const std::filesystem::path& learn_dir,
                                                             std::vector<std::string>& warnings,
                                                             const std::vector<LearnGroup>& groups,
                                                             platform::FileSystem& fs, platform::Random& random,
                                                             LearnMemo* memo, bool* left_unsaved) {
  const std::string token = make_token(random);
  // A kill before the caller's save redoes these changes from the same inputs, and a pending
  // rewrite saved before the writes is settled by the token in the tables written.
  auto save_or_leave = [&]() -> std::expected<void, std::string> {
    if (!left_unsaved) return save_learn_state(context, state);
    *left_unsaved = true;
    return {};
  };
  if (memo) memo->begin(context);
  std::vector<GroupOutcome> outcomes;
  for (const auto& group : groups) {
    auto one = materialize_one(context, state, learn_dir, warnings, group, token, memo);
    if (memo) memo->keep_group_mirrors_of(state, group.name);
    if (!one) return std::unexpected(one.error());
    if (*one) outcomes.push_back(std::move(**one));
  }
  // The mirrors the next round may merge stay read; those of peers gone or moved on do not.
  if (memo) memo->keep_mirrors_of(state);

  bool changed = false;
  Pending pending{token, {}};
  std::vector<const GroupOutcome*> writes;
  // Each outcome's state moves on: a large group's texts are not held twice more while it is saved.
  for (auto& outcome : outcomes) {
    if (outcome.rewrite) {
      // The stored state stays until the write is known to have reached the table.
      auto stored = state.groups.find(outcome.name);
      GroupState& next = pending.groups[outcome.name];
      if (stored != state.groups.end()) next = stored->second;
      apply(std::move(outcome.change), next);
      writes.push_back(&outcome);
      continue;
    }
    // A group left as it is gives no outcome: every one changes the state.
    if (memo) memo->state_texts_moved();
    apply(std::move(outcome.change), state.groups[outcome.name]);
    changed = true;
  }
  if (writes.empty()) {
    if (changed) {
      if (auto saved = save_or_leave(); !saved) return std::unexpected(saved.error());
    }
    return 0;
  }

  // The new bases are saved as pending before any table is written: a round killed between
  // the writes then finds by the token which tables the rewrite reached.
  state.pending = std::move(pending);
  if (memo) memo->state_texts_moved();
  if (auto saved = save_learn_state(context, state); !saved) return std::unexpected(saved.error());
  for (const GroupOutcome* outcome : writes) {
    const std::string& text = state.pending->groups.at(outcome->name).base;
    if (auto written = write_file_replacing(outcome->path, utils::as_bytes(text), fs); !written) {
      return std::unexpected(
          utils::fill(learn_text::kWriteFailed, utils::display_path(outcome->path), written.error()));
    }
  }
  for (auto& [name, next] : state.pending->groups) state.groups[name] = std::move(next);
  state.pending.reset();
  if (auto saved = save_or_leave(); !saved) return std::unexpected(saved.error());
  return writes.size();
}

bool rewrite_reached_table(const std::filesystem::path& user_folder, const std::string& group, const std::string& token,
                           const GroupState& pending) {
  auto mark = read_table_sync_mark(user_folder, group);
  if (mark && *mark == token) return true;
  auto table = group_table_file(group);
  if (!table || pending.base.empty()) return false;
  auto bytes = read_file_if_exists(table_file_path(user_folder, table->relative_path));
  return bytes && *bytes &&
         std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size()) == pending.base;
}

std::expected<void, std::string> resolve_pending_materialization(const LearnContext& context, LearnState& state) {
  if (!state.pending) return {};
  Pending pending = std::move(*state.pending);
  state.pending.reset();
  std::vector<std::string> kept_previous;
  for (auto& [name, next] : pending.groups) {
    // A table the rewrite never reached keeps its old base, so its changes since are still found.
    if (rewrite_reached_table(context.userdata_dir, name, pending.token, next)) {
      state.groups[name] = std::move(next);
    } else {
      kept_previous.push_back(name);
    }
  }
  if (!kept_previous.empty()) {
    std::string names;
    for (const auto& name : kept_previous) {
      if (!names.empty()) names += learn_text::kNameJoiner;
      names += name;
    }
    utils::log_sync(utils::fill(learn_text::kPendingNotWritten, names));
  }
  return save_learn_state(context, state);
}

}  // namespace drel::sync
