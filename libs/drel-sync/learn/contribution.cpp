#include "drel-sync/learn/contribution.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "drel-sync/learn/decimal.h"
#include "drel-sync/learn/texts.h"
#include "drel-utils/fill.h"

namespace drel::sync {
namespace {

constexpr std::string_view kMagic = "#drel-learn";
constexpr std::uint32_t kWrittenVersion = 1;
constexpr std::uint32_t kNewestReadVersion = 1;

LearnFormatError format_error(std::string_view message) { return LearnFormatError::format(std::string(message)); }
LearnFormatError line_error(std::string_view message, std::size_t line) {
  return LearnFormatError::format(utils::fill(message, line));
}

std::vector<std::string_view> split_on(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The TAB-separated fields of an entry line, without a vector per line: a large contribution
// has hundreds of thousands of them. Fields past the most a line may have are only counted.
struct EntryFields {
  static constexpr std::size_t kMost = 7;
  std::array<std::string_view, kMost> at{};
  std::size_t count = 0;
};

EntryFields split_entry(std::string_view line) {
  EntryFields fields;
  for (;;) {
    const std::size_t tab = line.find('\t');
    if (fields.count < EntryFields::kMost) fields.at[fields.count] = line.substr(0, tab);
    ++fields.count;
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

// Written contributions list their entries in row order: each goes in at the end of the map
// without a search. An entry out of order (a text from elsewhere) goes where it belongs, and a
// later entry of a row replaces the earlier one as before.
template <class Entry>
void put_entry(std::map<RowKey, Entry>& entries, RowKey id, Entry entry) {
  if (entries.empty() || std::prev(entries.end())->first < id) {
    entries.emplace_hint(entries.end(), std::move(id), std::move(entry));
  } else {
    entries.insert_or_assign(std::move(id), std::move(entry));
  }
}

// Every CR at the end goes, not only the one of a CR LF: a last field kept with a CR would be
// written back in front of a bare LF and read without it on the next device.
std::string_view without_line_end(std::string_view line) {
  while (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

LearnResult<Stamp> read_header(LearnKind kind, std::string_view header) {
  std::vector<std::string_view> parts = split_on(header, ' ');
  if (parts.size() != 4 || parts[0] != kMagic) return std::unexpected(format_error(learn_text::kNoHeader));
  auto version = parse_plus_u64(parts[1]);
  if (!version || *version > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(format_error(learn_text::kBadVersion));
  }
  if (*version > kNewestReadVersion) return std::unexpected(LearnFormatError::newer());
  if (parts[2] != learn_kind_name(kind)) {
    return std::unexpected(LearnFormatError::format(utils::fill(learn_text::kKindMismatch, parts[2])));
  }
  constexpr std::string_view kEpoch = "epoch=";
  if (!parts[3].starts_with(kEpoch)) return std::unexpected(format_error(learn_text::kBadEpoch));
  auto epoch = parse_stamp(parts[3].substr(kEpoch.size()));
  if (!epoch) return std::unexpected(format_error(learn_text::kBadEpoch));
  return std::move(*epoch);
}

}  // namespace

std::string stamp_text(const Stamp& stamp) {
  if (stamp.gen == 0 && stamp.text.empty()) return "0";
  return std::to_string(stamp.gen) + ":" + stamp.text;
}

namespace {

// A stamp's gen and text, read in place: checking a line needs no copy of its stamp.
struct StampInText {
  std::uint64_t gen = 0;
  std::string_view text;
};

std::optional<StampInText> read_stamp_in_place(std::string_view text) {
  if (text == "0") return StampInText{};
  if (text.size() == 1) return std::nullopt;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
  auto gen = parse_plus_u64(text.substr(0, colon));
  if (!gen) return std::nullopt;
  return StampInText{*gen, text.substr(colon + 1)};
}

}  // namespace

std::optional<Stamp> parse_stamp(std::string_view text) {
  auto read = read_stamp_in_place(text);
  if (!read) return std::nullopt;
  return Stamp{read->gen, std::string(read->text)};
}

bool has_content(const Contribution& contribution) {
  return !contribution.upserts.empty() || !contribution.removals.empty() || contribution.epoch != Stamp{};
}

std::string contribution_header(LearnKind kind, const Stamp& epoch) {
  return fmt::format("{} {} {} epoch={}\n", kMagic, kWrittenVersion, learn_kind_name(kind), stamp_text(epoch));
}

void append_entry_line(std::string& out, const Upsert& upsert) {
  out.append("+\t").append(upsert.key).append("\t").append(upsert.text).append("\t");
  out.append(stamp_text(upsert.stamp)).append("\t").append(std::to_string(upsert.count));
  for (const std::string& extra : upsert.extras) out.append("\t").append(extra);
  out += '\n';
}

void append_entry_line(std::string& out, const Removal& removal) {
  out.append("-\t").append(removal.key).append("\t").append(removal.text).append("\t");
  out.append(stamp_text(removal.stamp)).append("\n");
}

std::string format_contribution(const Contribution& contribution) {
  std::string out;
  out.reserve(64 + (contribution.upserts.size() + contribution.removals.size()) * 48);
  out += contribution_header(contribution.kind, contribution.epoch);
  for (const auto& [id, upsert] : contribution.upserts) append_entry_line(out, upsert);
  for (const auto& [id, removal] : contribution.removals) append_entry_line(out, removal);
  return out;
}

// One entry of a contribution text, as read from its line. Not file-local: the cursor's state
// holds one.
struct ContributionEntryRead {
  bool is_upsert = false;
  RowKey row;
  Upsert upsert;
  Removal removal;
};

namespace {

// Every check of an entry line's fields, in the order of their errors, with nothing copied:
// whether the line is an upsert, or the line's error.
std::expected<bool, LearnFormatError> check_entry(LearnKind kind, const EntryFields& split, std::size_t number) {
  const std::size_t upsert_fields = kind == LearnKind::Temp ? 7 : 6;
  const auto& fields = split.at;
  const bool is_upsert = fields[0] == "+";
  if (!is_upsert && fields[0] != "-") return std::unexpected(line_error(learn_text::kUnknownLineType, number));
  if (split.count != (is_upsert ? upsert_fields : 4)) {
    return std::unexpected(line_error(learn_text::kWrongFieldCount, number));
  }
  if (!read_stamp_in_place(fields[3])) return std::unexpected(line_error(learn_text::kBadStamp, number));
  if (is_upsert && !parse_plus_u64(fields[4])) return std::unexpected(line_error(learn_text::kBadCount, number));
  return is_upsert;
}

// The entry of fields check_entry has passed.
void take_entry(LearnKind kind, const EntryFields& split, bool is_upsert, ContributionEntryRead& out) {
  const auto& fields = split.at;
  const StampInText stamp = *read_stamp_in_place(fields[3]);
  out.is_upsert = is_upsert;
  normalize_row_key_into(kind, fields[1], fields[2], out.row);
  // Written over the last entry's fields: a cursor reads each line into the same room.
  auto take_common = [&](auto& entry) {
    entry.key.assign(fields[1]);
    entry.text.assign(fields[2]);
    entry.stamp.gen = stamp.gen;
    entry.stamp.text.assign(stamp.text);
  };
  if (is_upsert) {
    take_common(out.upsert);
    out.upsert.count = *parse_plus_u64(fields[4]);
    out.upsert.extras.resize(split.count - 5);
    for (std::size_t i = 5; i < split.count; ++i) out.upsert.extras[i - 5].assign(fields[i]);
  } else {
    take_common(out.removal);
  }
}

// The entry of line `number` (not empty), or its error.
std::optional<LearnFormatError> read_entry(LearnKind kind, std::string_view line, std::size_t number,
                                           ContributionEntryRead& out) {
  const EntryFields split = split_entry(line);
  auto is_upsert = check_entry(kind, split, number);
  if (!is_upsert) return std::move(is_upsert.error());
  take_entry(kind, split, *is_upsert, out);
  return std::nullopt;
}

// The rows a walk hands over, looked up without building the key of every line it passes.
class WantedRowsOfWalk {
 public:
  WantedRowsOfWalk(LearnKind kind, const std::set<RowKey>& rows) : kind_(kind), rows_(rows) {
    for (const auto& [key, text] : rows) as_written_.emplace(key, text);
  }
  bool contains(std::string_view key, std::string_view text) const {
    if (rows_.empty()) return false;
    if (key_plainly_normal(kind_, key)) return as_written_.contains(std::pair{key, text});
    return rows_.contains(normalize_row_key(kind_, key, text));
  }

 private:
  LearnKind kind_;
  const std::set<RowKey>& rows_;
  std::set<std::pair<std::string_view, std::string_view>> as_written_;
};

// The next line of `rest` that is not empty, without its line end, counting lines in `number`;
// none at the end.
std::optional<std::string_view> next_entry_line(std::string_view& rest, std::size_t& number) {
  while (!rest.empty()) {
    ++number;
    const std::size_t lf = rest.find('\n');
    std::string_view line = without_line_end(rest.substr(0, lf));
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (!line.empty()) return line;
  }
  return std::nullopt;
}

}  // namespace

namespace {

// Follows a walk over a text's entry lines to tell whether the text has a ContributionLayout.
class LayoutCheck {
 public:
  LayoutCheck(LearnKind kind, std::string_view text) : kind_(kind), text_(text) {}

  // An entry line read: `line` without its end, `number` its number in the text.
  void take(std::string_view line, std::size_t number, bool is_upsert, const EntryFields& split) {
    if (!usable_) return;
    const auto at = static_cast<std::size_t>(line.data() - text_.data());
    const std::size_t end = at + line.size();
    // A blank line passed over, a CR before the LF or a last line without one.
    if (number != last_number_ + 1 || end >= text_.size() || text_[end] != '\n') {
      usable_ = false;
      return;
    }
    last_number_ = number;
    past_last_ = end + 1;
    if (is_upsert && in_removals_) {
      usable_ = false;
      return;
    }
    if (!is_upsert && !in_removals_) {
      in_removals_ = true;
      removals_at_ = at;
      has_previous_ = false;
    }
    normalize_row_key_into(kind_, split.at[1], split.at[2], row_);
    if (has_previous_ && !(previous_ < row_)) {
      usable_ = false;
      return;
    }
    std::swap(previous_, row_);
    has_previous_ = true;
  }

  // The layout of a text walked whole without an error, whose entries start at `entries_at`.
  std::optional<ContributionLayout> layout(Stamp epoch, std::size_t entries_at) const {
    // Blank lines after the last entry (or the header) are passed over as well.
    if (!usable_ || (past_last_ ? past_last_ : entries_at) != text_.size()) return std::nullopt;
    return ContributionLayout{std::move(epoch), entries_at, in_removals_ ? removals_at_ : text_.size(), text_.size()};
  }

 private:
  LearnKind kind_;
  std::string_view text_;
  bool usable_ = true;
  bool in_removals_ = false;
  bool has_previous_ = false;
  std::size_t last_number_ = 1;  // the header's
  std::size_t removals_at_ = 0;
  std::size_t past_last_ = 0;  // just past the last entry line's LF
  RowKey previous_;
  RowKey row_;
};

// Every line is checked; only the entries of `wanted` rows (all without it) are built and handed over.
LearnResult<Stamp> walk_entries(LearnKind kind, std::string_view text, const WantedRowsOfWalk* wanted,
                                const UpsertSink& upsert, const RemovalSink& removal, LayoutCheck* layout = nullptr) {
  const std::size_t first_lf = text.find('\n');
  auto epoch = read_header(kind, without_line_end(text.substr(0, first_lf)));
  if (!epoch) return std::unexpected(epoch.error());
  if (first_lf == std::string_view::npos) return epoch;

  std::string_view rest = text.substr(first_lf + 1);
  std::size_t number = 1;
  ContributionEntryRead entry;
  while (auto line = next_entry_line(rest, number)) {
    const EntryFields split = split_entry(*line);
    auto is_upsert = check_entry(kind, split, number);
    if (!is_upsert) return std::unexpected(std::move(is_upsert.error()));
    if (layout) layout->take(*line, number, *is_upsert, split);
    if (wanted && !wanted->contains(split.at[1], split.at[2])) continue;
    take_entry(kind, split, *is_upsert, entry);
    if (entry.is_upsert) {
      upsert(std::move(entry.row), std::move(entry.upsert));
    } else {
      removal(std::move(entry.row), std::move(entry.removal));
    }
  }
  return epoch;
}

}  // namespace

LearnResult<Stamp> walk_contribution(LearnKind kind, std::string_view text, const UpsertSink& upsert,
                                     const RemovalSink& removal) {
  return walk_entries(kind, text, nullptr, upsert, removal);
}

LearnResult<Stamp> walk_contribution_rows(LearnKind kind, std::string_view text, const std::set<RowKey>& rows,
                                          const UpsertSink& upsert, const RemovalSink& removal) {
  const WantedRowsOfWalk wanted(kind, rows);
  return walk_entries(kind, text, &wanted, upsert, removal);
}

struct ContributionCursor::State {
  LearnKind kind = LearnKind::Temp;
  Only only = Only::Upserts;
  std::string_view rest;
  std::size_t number = 1;
  Stamp epoch;
  ContributionEntryRead entry;
  bool has_entry = false;
  std::optional<LearnFormatError> error;
};

ContributionCursor::ContributionCursor(std::unique_ptr<State> state) : state_(std::move(state)) {}
ContributionCursor::ContributionCursor(ContributionCursor&&) noexcept = default;
ContributionCursor& ContributionCursor::operator=(ContributionCursor&&) noexcept = default;
ContributionCursor::~ContributionCursor() = default;

LearnResult<ContributionCursor> ContributionCursor::open(LearnKind kind, std::string_view text, Only only) {
  auto state = std::make_unique<State>();
  state->kind = kind;
  state->only = only;
  const std::size_t first_lf = text.find('\n');
  auto epoch = read_header(kind, without_line_end(text.substr(0, first_lf)));
  if (!epoch) return std::unexpected(epoch.error());
  state->epoch = std::move(*epoch);
  if (first_lf != std::string_view::npos) state->rest = text.substr(first_lf + 1);
  ContributionCursor cursor(std::move(state));
  cursor.advance();
  return cursor;
}

bool ContributionCursor::done() const { return !state_->has_entry; }
const std::optional<LearnFormatError>& ContributionCursor::error() const { return state_->error; }
const Stamp& ContributionCursor::epoch() const { return state_->epoch; }
const RowKey& ContributionCursor::row() const { return state_->entry.row; }
const Upsert& ContributionCursor::upsert() const { return state_->entry.upsert; }
const Removal& ContributionCursor::removal() const { return state_->entry.removal; }

void ContributionCursor::advance() {
  State& s = *state_;
  s.has_entry = false;
  // The lines of the other kind are passed over unread: the cursor over that kind checks them.
  const char other = s.only == Only::Upserts ? '-' : '+';
  while (!s.error) {
    auto line = next_entry_line(s.rest, s.number);
    if (!line) return;
    if (line->front() == other && (line->size() == 1 || (*line)[1] == '\t')) continue;
    s.error = read_entry(s.kind, *line, s.number, s.entry);
    if (!s.error && s.entry.is_upsert == (s.only == Only::Upserts)) {
      s.has_entry = true;
      return;
    }
  }
}

LearnResult<Contribution> parse_contribution(LearnKind kind, std::string_view text) {
  Contribution contribution = empty_contribution(kind);
  auto epoch = walk_contribution(
      kind, text,
      [&](RowKey&& id, Upsert&& entry) { put_entry(contribution.upserts, std::move(id), std::move(entry)); },
      [&](RowKey&& id, Removal&& entry) { put_entry(contribution.removals, std::move(id), std::move(entry)); });
  if (!epoch) return std::unexpected(epoch.error());
  contribution.epoch = std::move(*epoch);
  return contribution;
}

namespace {

LearnResult<Contribution> parse_rows(LearnKind kind, std::string_view text, const std::set<RowKey>& rows,
                                     LayoutCheck* layout) {
  Contribution contribution = empty_contribution(kind);
  const WantedRowsOfWalk wanted(kind, rows);
  auto epoch = walk_entries(
      kind, text, &wanted,
      [&](RowKey&& id, Upsert&& entry) { put_entry(contribution.upserts, std::move(id), std::move(entry)); },
      [&](RowKey&& id, Removal&& entry) { put_entry(contribution.removals, std::move(id), std::move(entry)); }, layout);
  if (!epoch) return std::unexpected(epoch.error());
  contribution.epoch = std::move(*epoch);
  return contribution;
}

// The bytes read around a probe of a search: most lines are far shorter.
constexpr std::size_t kProbeBytes = 256;

enum class Probe { Found, Absent, Unreadable };

// The line of `row` among the entry lines in [from, to) of a text laid out as ContributionLayout
// says (from and to at the start of a line), found by halving, into `line` without its LF.
Probe find_row_line(LearnKind kind, const TextPieces& pieces, std::size_t from, std::size_t to, const RowKey& row,
                    std::string& line, RowKey& scratch) {
  while (from < to) {
    const std::size_t mid = from + (to - from) / 2;
    // The line holding `mid` starts just past the last LF before it, or at `from`.
    std::size_t start = from;
    for (std::size_t reach = kProbeBytes; mid > from; reach *= 2) {
      const std::size_t low = mid - from > reach ? mid - reach : from;
      auto piece = pieces(low, mid);
      if (!piece || piece->size() != mid - low) return Probe::Unreadable;
      if (const std::size_t lf = piece->rfind('\n'); lf != std::string_view::npos) {
        start = low + lf + 1;
        break;
      }
      if (low == from) break;
    }
    line.clear();
    for (std::size_t at = start;;) {
      if (at >= to) return Probe::Unreadable;
      const std::size_t high = std::min(to, at + kProbeBytes);
      auto piece = pieces(at, high);
      if (!piece || piece->size() != high - at) return Probe::Unreadable;
      const std::size_t lf = piece->find('\n');
      line.append(piece->substr(0, lf));
      if (lf != std::string_view::npos) break;
      at = high;
    }
    const EntryFields split = split_entry(line);
    if (split.count < 3) return Probe::Unreadable;
    normalize_row_key_into(kind, split.at[1], split.at[2], scratch);
    if (scratch == row) return Probe::Found;
    if (scratch < row) {
      from = start + line.size() + 1;
    } else {
      to = start;
    }
  }
  return Probe::Absent;
}

}  // namespace

LearnResult<Contribution> parse_contribution_rows(LearnKind kind, std::string_view text, const std::set<RowKey>& rows) {
  return parse_rows(kind, text, rows, nullptr);
}

LearnResult<Contribution> parse_contribution_rows(LearnKind kind, std::string_view text, const std::set<RowKey>& rows,
                                                  std::optional<ContributionLayout>& layout) {
  layout.reset();
  LayoutCheck check(kind, text);
  auto parsed = parse_rows(kind, text, rows, &check);
  if (!parsed) return parsed;
  const std::size_t first_lf = text.find('\n');
  layout = check.layout(parsed->epoch, first_lf == std::string_view::npos ? text.size() : first_lf + 1);
  return parsed;
}

std::optional<Contribution> find_contribution_rows(LearnKind kind, const TextPieces& pieces,
                                                   const ContributionLayout& layout, const std::set<RowKey>& rows) {
  Contribution out = empty_contribution(kind);
  out.epoch = layout.epoch;
  std::string line;
  RowKey scratch;
  ContributionEntryRead entry;
  // The entry of the line found, when it reads as the kind searched for: the read that found
  // the layout checked every line, and a text that has moved since is not searched on.
  auto take = [&](std::size_t from, std::size_t to, const RowKey& row, bool upsert) -> std::optional<bool> {
    const Probe probe = find_row_line(kind, pieces, from, to, row, line, scratch);
    if (probe != Probe::Found) return probe == Probe::Absent ? std::optional<bool>(false) : std::nullopt;
    const EntryFields split = split_entry(line);
    auto is_upsert = check_entry(kind, split, 0);
    if (!is_upsert || *is_upsert != upsert) return std::nullopt;
    take_entry(kind, split, upsert, entry);
    return true;
  };
  for (const RowKey& row : rows) {
    auto upsert = take(layout.upserts_at, layout.removals_at, row, true);
    if (!upsert) return std::nullopt;
    if (*upsert) out.upserts.emplace_hint(out.upserts.end(), std::move(entry.row), std::move(entry.upsert));
    auto removal = take(layout.removals_at, layout.end, row, false);
    if (!removal) return std::nullopt;
    if (*removal) out.removals.emplace_hint(out.removals.end(), std::move(entry.row), std::move(entry.removal));
  }
  return out;
}

std::optional<Contribution> find_contribution_rows(LearnKind kind, std::string_view text,
                                                   const ContributionLayout& layout, const std::set<RowKey>& rows) {
  auto pieces = [&](std::size_t from, std::size_t to) -> std::optional<std::string_view> {
    return text.substr(std::min(from, text.size()), to - from);
  };
  return find_contribution_rows(kind, pieces, layout, rows);
}

namespace {

// Whether digits that read as a number are the very digits format_contribution writes for it.
bool decimal_as_written(std::string_view digits) {
  return digits == "0" || !(digits.starts_with('0') || digits.starts_with('+'));
}

// Whether a stamp that reads is written as stamp_text writes it.
bool stamp_as_written(std::string_view text) {
  return text == "0" || decimal_as_written(text.substr(0, text.find(':')));
}

}  // namespace

std::optional<std::string> replace_contribution_rows(LearnKind kind, std::string_view text,
                                                     const std::set<RowKey>& rows, const Contribution& entries) {
  std::string out;
  // The lines kept since `kept_from` (none when npos) up to the line at `at`, copied together once
  // a line is left out or new lines go before the line at `at`: a large text copied line by line
  // costs more than checking its lines.
  std::size_t at = 0;
  std::size_t kept_from = std::string_view::npos;
  auto copy_kept = [&] {
    if (kept_from == std::string_view::npos) return;
    out.append(text.substr(kept_from, at - kept_from));
    kept_from = std::string_view::npos;
  };
  auto next_upsert = entries.upserts.begin();
  auto next_removal = entries.removals.begin();
  auto flush_upserts = [&](const RowKey* below) {
    for (; next_upsert != entries.upserts.end() && (!below || next_upsert->first < *below); ++next_upsert) {
      copy_kept();
      append_entry_line(out, next_upsert->second);
    }
  };
  auto flush_removals = [&](const RowKey* below) {
    for (; next_removal != entries.removals.end() && (!below || next_removal->first < *below); ++next_removal) {
      copy_kept();
      append_entry_line(out, next_removal->second);
    }
  };
  // Each line of the text must be the very line format_contribution would write for its entry,
  // in strictly ascending order, upserts first, none older than the epoch: a text as
  // format_contribution writes it, which a whole parse would give back unchanged. The lines
  // of the rows kept are then copied as they stand, without building their entries.
  out = contribution_header(entries.kind, entries.epoch);
  if (entries.kind != kind || !text.starts_with(out)) return std::nullopt;
  out.reserve(text.size() + (entries.upserts.size() + entries.removals.size()) * 48);
  const Stamp& epoch = entries.epoch;
  bool in_removals = false;
  bool has_previous = false;
  RowKey row;
  RowKey previous;
  std::size_t number = 1;
  for (at = out.size(); at < text.size();) {
    ++number;
    const std::size_t lf = text.find('\n', at);
    if (lf == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(at, lf - at);
    // A blank line or a CR is never written here.
    if (line.empty() || line.ends_with('\r')) return std::nullopt;
    const EntryFields split = split_entry(line);
    auto is_upsert = check_entry(kind, split, number);
    if (!is_upsert || !stamp_as_written(split.at[3]) || (*is_upsert && !decimal_as_written(split.at[4]))) {
      return std::nullopt;
    }
    if (*is_upsert && in_removals) return std::nullopt;
    if (!*is_upsert && !in_removals) {
      in_removals = true;
      has_previous = false;
      flush_upserts(nullptr);
    }
    normalize_row_key_into(kind, split.at[1], split.at[2], row);
    if (has_previous && !(previous < row)) return std::nullopt;
    const StampInText stamp = *read_stamp_in_place(split.at[3]);
    if (stamp.gen < epoch.gen || (stamp.gen == epoch.gen && stamp.text < epoch.text)) return std::nullopt;
    if (*is_upsert) {
      flush_upserts(&row);
    } else {
      flush_removals(&row);
    }
    if (rows.contains(row)) {
      copy_kept();
    } else if (kept_from == std::string_view::npos) {
      kept_from = at;
    }
    std::swap(previous, row);
    has_previous = true;
    at = lf + 1;
  }
  copy_kept();
  flush_upserts(nullptr);
  flush_removals(nullptr);
  return out;
}

}  // namespace drel::sync
