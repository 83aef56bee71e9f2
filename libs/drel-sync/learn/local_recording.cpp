#include "drel-sync/learn/local_recording.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <set>

#include "drel-sync/learn/edit_sessions.h"
#include "drel-sync/learn/learn_state_file.h"
#include "drel-sync/learn/mirror_reading.h"
#include "drel-sync/learn/row_changes.h"
#include "drel-sync/learn/table_files.h"
#include "drel-sync/learn/texts.h"
#include "drel-utils/fill.h"

namespace drel::sync {
namespace {

bool table_exists(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  return !error && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

// Beyond this many, edited rows are recorded by a walk over the whole base instead of being
// held apart: a large import would otherwise hold its rows twice more.
constexpr std::size_t kMostRowsHeldApart = 4096;

// The rows in which a table and its base differ (in one of them only, or with another value),
// with those rows of each.
struct RowDifferences {
  std::set<RowKey> rows;
  TableRows current;
  TableRows base;
  bool too_many = false;  // more than kMostRowsHeldApart: the sets above are left incomplete
};

// The differences between two row sources (each with done, key, row and advance), the current
// rows and the base's. None when the rows of either do not come in strictly ascending order (as in
// every table this service writes).
template <class CurrentRows, class BaseRows>
std::optional<RowDifferences> rows_differing(CurrentRows&& current, BaseRows&& base) {
  RowDifferences out;
  auto note = [&](const RowKey& row, const TableRow* now, const TableRow* was) {
    if (out.too_many || out.rows.size() == kMostRowsHeldApart) {
      out.too_many = true;
      return;
    }
    out.rows.insert(out.rows.end(), row);
    if (now) out.current.emplace_hint(out.current.end(), row, *now);
    if (was) out.base.emplace_hint(out.base.end(), row, *was);
  };
  // Each row's key is kept to check the order of the next: the sources move on past it.
  std::optional<RowKey> previous_now;
  std::optional<RowKey> previous_was;
  auto step_now = [&] {
    previous_now = current.key();
    current.advance();
    return current.done() || *previous_now < current.key();
  };
  for (; !base.done(); base.advance()) {
    if (previous_was && !(*previous_was < base.key())) return std::nullopt;
    while (!current.done() && current.key() < base.key()) {
      note(current.key(), &current.row(), nullptr);
      if (!step_now()) return std::nullopt;
    }
    if (!current.done() && current.key() == base.key()) {
      if (current.row() != base.row()) note(current.key(), &current.row(), &base.row());
      if (!step_now()) return std::nullopt;
    } else {
      note(base.key(), nullptr, &base.row());
    }
    previous_was = base.key();
  }
  while (!current.done()) {
    note(current.key(), &current.row(), nullptr);
    if (!step_now()) return std::nullopt;
  }
  return out;
}

// The differences of a table's text from its base's, both walked row by row: neither is held as a
// map of rows. None when the table holds no rows (an emptied table is told from a wiped one by
// the whole base) or the rows of either are out of order; the whole table is then parsed.
// `now`: a cursor just opened on the table's text.
LearnResult<std::optional<RowDifferences>> walked_differences(LearnKind kind, LearnResult<TableRowCursor>& now,
                                                              const std::string& base) {
  if (!now || now->done()) return std::nullopt;
  auto was = TableRowCursor::open(kind, base);
  if (!was) return std::unexpected(was.error());
  return rows_differing(*now, *was);
}

// The base's differences from the table when its text is walked, its rows come in strictly
// ascending order and the table holds rows; none otherwise, and the base is parsed whole. A large
// base then costs no second map of rows beside the table's.
LearnResult<std::optional<RowDifferences>> ordered_base_differences(LearnKind kind, const std::string& base,
                                                                    const LearnTable& current) {
  if (current.rows.empty()) return std::nullopt;
  auto rows = TableRowCursor::open(kind, base);
  if (!rows) return std::unexpected(rows.error());
  return rows_differing(RowMapCursor(current.rows), *rows);
}

// The peers' entries of `rows` in the mirrors merged last, when every mirror reads; none
// otherwise (the whole read then reports why).
std::optional<std::vector<Contribution>> peer_rows(const std::filesystem::path& dir, const LearnGroup& group,
                                                   const std::map<std::string, std::uint64_t>& seen,
                                                   const std::set<RowKey>& rows, LearnMemo& memo) {
  std::vector<Contribution> out;
  for (const auto& [device, gen] : seen) {
    auto one = memo.mirror_rows(dir, device, gen, group.name, group.kind, rows);
    if (!one) return std::nullopt;
    if (*one) out.push_back(std::move(**one));
  }
  return out;
}

// Edits to a group whose last rebuild changed nothing need the peers' entries of the edited
// rows alone, and the round's rebuild merges only those rows: those edits, or none when the
// group is not in that case. `known_base` is the base's rows when the memo had them.
std::optional<RowEdits> edits_since_quiet(const std::filesystem::path& dir, const LearnGroup& group,
                                          const GroupState& stored, const LearnTable& table,
                                          const std::optional<RowDifferences>& differences,
                                          const LearnTable* known_base, LearnMemo& memo) {
  memo.forget_row_edits(group.name);
  const TextPrint contrib_before = memo.state_text_print(group.name, StateText::Contrib, stored.contrib);
  const TextPrint base_before = memo.state_text_print(group.name, StateText::Base, stored.base);
  std::optional<std::set<RowKey>> rows;
  if (differences) {
    if (!differences->too_many) rows = differences->rows;
  } else if (known_base && !table.rows.empty()) {
    auto differing = rows_differing(RowMapCursor(table.rows), RowMapCursor(known_base->rows));
    if (differing && !differing->too_many) rows = std::move(differing->rows);
  }
  if (!rows || !memo.at_quiet_texts(group.name, contrib_before, base_before)) return std::nullopt;
  auto peers = peer_rows(dir, group, stored.peer_seen, *rows, memo);
  if (!peers) return std::nullopt;
  return RowEdits{contrib_before, base_before, {}, {}, stored.peer_seen, std::move(*rows), std::move(*peers)};
}

// The contribution the group's edits are recorded into: with `rows`, only those rows' own
// entries (the contribution's text then takes their new entries in place); else the whole
// contribution, from the memo when it has it. None when it can't be read.
std::optional<Contribution> contribution_to_record(const LearnGroup& group, const GroupState& stored,
                                                   const std::set<RowKey>* rows, LearnMemo* memo) {
  if (rows) {
    auto parsed = stored.contrib.empty() ? empty_contribution(group.kind)
                                         : parse_contribution_rows(group.kind, stored.contrib, *rows);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }
  if (memo) {
    auto taken = memo->take_contribution(group.name, group.kind, stored.contrib);
    if (!taken) return std::nullopt;
    return std::move(taken->contribution);
  }
  if (stored.contrib.empty()) return empty_contribution(group.kind);
  auto parsed = parse_contribution(group.kind, stored.contrib);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The peers' contributions the recording asks for the latest stamps: with `edits`, those the
// edited rows need; else every mirror the group has seen (kept by the memo for the round's
// rebuild, which merges the same mirrors, or read into `read`). Why a mirror is unusable.
std::optional<std::string> peer_contributions(const std::filesystem::path& dir, const LearnGroup& group,
                                              const GroupState& stored, bool known, const RowEdits* edits,
                                              LearnMemo* memo, std::vector<PackedContribution>& read,
                                              std::vector<ContributionView>& refs) {
  if (edits) {
    memo->group_edited(group.name);
    refs.assign(edits->peers.begin(), edits->peers.end());
    return std::nullopt;
  }
  if (memo) {
    if (known) memo->group_edited(group.name);
    for (const auto& [device, gen] : stored.peer_seen) {
      auto one = memo->mirror(dir, device, gen, group.name, group.kind);
      if (!one) return one.error();
      if (*one) refs.emplace_back(**one);
    }
    return std::nullopt;
  }
  auto others = read_peer_mirrors(dir, stored.peer_seen, group.name, group.kind);
  if (!others) return others.error();
  read = std::move(*others);
  refs.assign(read.begin(), read.end());
  return std::nullopt;
}

// Notes the recording's edits of a group for the round's rebuild, with the texts it leaves; with
// the table's rows at the edited rows and the own entries there when it has them.
void remember_row_edits(LearnMemo& memo, const std::string& group, RowEdits edits, const std::string& contrib,
                        const std::string& table_text, TableRows* table_rows, Contribution* own) {
  edits.contrib_after = text_print(contrib);
  edits.base_after = text_print(table_text);
  if (table_rows && own) {
    edits.table_rows = std::move(*table_rows);
    edits.own = std::move(*own);
  }
  memo.remember_row_edits(group, std::move(edits));
}

// A table that has not changed since it was read holding exactly its base is not read again:
// its warnings then are those of that read.
bool unchanged_at_base(LearnMemo& memo, const LearnGroup& group, const GroupState& stored,
                       std::vector<std::string>& warnings) {
  const auto* seen = memo.table_at_base(group.name, group.path, stored.base);
  if (seen) warnings.insert(warnings.end(), seen->begin(), seen->end());
  return seen != nullptr;
}

// A table's rows against its base's, as the recording finds them: the differing rows alone
// (`differences`, walked from both texts, or from the table parsed and the base walked), or the
// table parsed (`loaded`) beside its base's rows, kept parsed by the memo (`known_base`) or
// parsed now.
struct TableAgainstBase {
  std::optional<RowDifferences> differences;
  std::optional<LoadedTable> loaded;
  const LoadedTable* known_base = nullptr;
  LearnTable parsed_base;
  const LearnTable& base() const { return known_base ? known_base->table : parsed_base; }
};

// The table against its base from the differences walked from both texts; when those are
// missing or too many, the table is parsed from `text` (which it takes) and the base walked or
// parsed against it. None when the table or the base does not read.
std::optional<TableAgainstBase> table_against_base(const LearnGroup& group, const GroupState& stored,
                                                   std::optional<RowDifferences> walked, std::string& text,
                                                   LearnMemo* memo) {
  TableAgainstBase out;
  out.differences = std::move(walked);
  if (out.differences && !out.differences->too_many) return out;
  std::vector<std::string> again;  // told when the table was first read
  out.loaded = parse_table_lenient(group.name, group.kind, std::move(text), again);
  if (!out.loaded) return std::nullopt;
  // The base is most often the table the last rebuild read or wrote, and the memo still has its rows.
  out.known_base = memo ? memo->table(group.name, stored.base) : nullptr;
  out.differences.reset();
  if (out.known_base) return out;
  auto ordered = ordered_base_differences(group.kind, stored.base, out.loaded->table);
  if (!ordered) return std::nullopt;
  out.differences = std::move(*ordered);
  if (out.differences) return out;
  auto parsed = parse_learn_table(group.kind, stored.base);
  if (!parsed) return std::nullopt;
  out.parsed_base = std::move(*parsed);
  return out;
}

// Records the table's changes since its base into `own`, as the peers' latest stamps allow;
// false when the base does not read.
bool record_changes(const LearnContext& context, const LearnGroup& group, const GroupState& stored,
                    const TableAgainstBase& table, Contribution& own, ContributionRefs peers) {
  const std::uint64_t floor = stamp_floor_from_seconds(context.now);
  if (table.differences && !table.differences->too_many) {
    record_row_differences(own, table.differences->current, table.differences->base, floor, context.device_id, peers);
  } else if (table.differences) {
    auto walked = TableRowCursor::open(group.kind, stored.base);
    if (!walked) return false;
    record_table_changes(own, table.loaded->table, *walked, floor, context.device_id, peers);
  } else {
    record_table_changes(own, table.loaded->table, table.base(), floor, context.device_id, peers);
  }
  return true;
}

// Keeps in the memo what the round's rebuild and the next recording read again: the recorded
// contribution, the edits since a quiet rebuild and the table parsed.
void keep_for_next_reads(LearnMemo& memo, const LearnGroup& group, const std::string& contrib,
                         const std::string& table_text, TableAgainstBase& table, Contribution& own, bool rows_alone,
                         std::optional<RowEdits> edits) {
  if (!rows_alone) {
    // The round's rebuild reads this table and contribution again; the next recording has them as its base.
    memo.keep_contribution(group.name, contrib, std::move(own));
    if (edits) remember_row_edits(memo, group.name, std::move(*edits), contrib, table_text, nullptr, nullptr);
    return;
  }
  if (edits) {
    // Walked from the text (it was not parsed), and the contribution's text written from `own`.
    const bool walked_rows = !table.loaded;
    remember_row_edits(memo, group.name, std::move(*edits), contrib, table_text,
                       walked_rows ? &table.differences->current : nullptr, walked_rows ? &own : nullptr);
  }
}

// Whether the group's state changed. False also when the group cannot be recorded now; the
// round's rebuild reports why.
// `rows_alone`: a few edited rows may be recorded from their own entries alone.
bool record_group(const LearnContext& context, const LearnGroup& group, LearnState& state,
                  std::vector<std::string>& warnings, LearnMemo* memo, bool rows_alone = true) {
  const std::size_t first_warning = warnings.size();
  auto known = state.groups.find(group.name);
  if (memo && known != state.groups.end() && unchanged_at_base(*memo, group, known->second, warnings)) return false;
  const FileSight sight = memo ? memo->look(group.path) : FileSight{};
  const std::filesystem::path dir = learn_state_dir(context.state_dir, context.library);
  auto text = read_table_text(group.path);
  if (!text) return false;
  std::vector<std::string> load_warnings;
  auto rows_now = TableRowCursor::open(group.kind, *text);                        // walks the rows without holding them
  const bool usable = table_cursor_lenient(group.name, rows_now, load_warnings);  // as the lenient load warns
  warnings.insert(warnings.end(), load_warnings.begin(), load_warnings.end());
  if (!usable) return false;
  const GroupState no_state;
  // The table exactly as it was last read or written holds no edit: a large table then costs
  // neither parsing its base and the peers' mirrors nor saving the state again.
  if (known != state.groups.end() && *text == known->second.base) {
    if (memo) memo->remember_table_at_base(group.name, sight, known->second.base, std::move(load_warnings));
    return false;
  }
  // Read in place: only the contribution and the base change, once the recording is done.
  const GroupState& stored = known != state.groups.end() ? known->second : no_state;
  // A few edited rows are found by walking the table and its base side by side: neither is held
  // whole. Otherwise the table is parsed, and the base walked or parsed against it.
  LearnResult<std::optional<RowDifferences>> walked = walked_differences(group.kind, rows_now, stored.base);
  if (!walked) return false;
  rows_alone = rows_alone && *walked && !(*walked)->too_many;
  std::optional<Contribution> own =
      contribution_to_record(group, stored, rows_alone ? &(*walked)->rows : nullptr, memo);
  if (!own) return false;
  auto table = table_against_base(group, stored, std::move(*walked), *text, memo);
  if (!table) return false;
  std::optional<RowEdits> edits;
  if (memo && known != state.groups.end()) {
    // The table's rows are read there only without the differences, that is when it was parsed.
    const LearnTable unread;
    edits = edits_since_quiet(dir, group, stored, table->loaded ? table->loaded->table : unread, table->differences,
                              table->known_base ? &table->base() : nullptr, *memo);
  }
  std::vector<PackedContribution> read;
  std::vector<ContributionView> refs;
  if (auto why = peer_contributions(dir, group, stored, known != state.groups.end(), edits ? &*edits : nullptr, memo,
                                    read, refs)) {
    warnings.push_back(utils::fill(learn_text::kGroupMirrorUnusable, group.name, *why));
    return false;
  }
  if (!record_changes(context, group, stored, *table, *own, refs)) return false;
  std::optional<std::string> spliced;
  if (rows_alone && !stored.contrib.empty()) {
    spliced = replace_contribution_rows(group.kind, stored.contrib, table->differences->rows, *own);
    // A text not as written here: its whole parse gives the contribution to record into.
    if (!spliced) {
      warnings.resize(first_warning);
      return record_group(context, group, state, warnings, memo, false);
    }
  }
  std::string contrib = rows_alone && spliced ? std::move(*spliced) : format_contribution(*own);
  if (memo) {
    keep_for_next_reads(*memo, group, contrib, table->loaded ? table->loaded->text : *text, *table, *own, rows_alone,
                        std::move(edits));
  }
  GroupState& next = state.groups[group.name];
  next.contrib = std::move(contrib);
  // The text is not needed past here: a large table is not copied.
  next.base = table->loaded ? table->loaded->text : std::move(*text);
  if (memo && table->loaded) memo->keep_table(group.name, std::move(*table->loaded));
  return true;
}

}  // namespace

std::expected<LocalRecording, std::string> record_local_learn_edits(const LearnContext& context,
                                                                    LearnCoreRequests& core, LearnState& state,
                                                                    LearnMemo* memo) {
  LocalRecording recording;
  if (memo) memo->begin(context);
  std::vector<LearnGroup> present;
  std::vector<LearnGroup> listed;
  if (!memo)
    listed = list_local_learn_tables(context.userdata_dir, context.content.learned, context.content.completion);
  for (const LearnGroup& group : memo ? memo->local_tables(context) : listed) {
    if (memo ? memo->table_present(group) : table_exists(group.path)) present.push_back(group);
  }
  auto open = query_edit_sessions(core, std::move(present));
  if (!open) return std::unexpected(open.error());
  if (open->empty()) return recording;
  BegunEdits begun = begin_table_edits(core, std::move(*open), recording.skipped);
  bool changed = false;
  for (const auto& group : begun.groups) {
    if (!record_group(context, group, state, recording.warnings, memo)) continue;
    changed = true;
    if (memo) memo->state_texts_moved();
  }
  std::expected<void, std::string> saved;
  if (changed) saved = save_learn_state(context, state);
  for (auto& failure : end_table_edits(core, begun.paths)) recording.warnings.push_back(std::move(failure));
  if (!saved) return std::unexpected(saved.error());
  return recording;
}

}  // namespace drel::sync
