#include "drel-sync/learn/contribution.h"

#include <fmt/format.h>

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

std::optional<Stamp> parse_stamp(std::string_view text) {
  if (text == "0") return Stamp{};
  if (text.size() == 1) return std::nullopt;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
  auto gen = parse_plus_u64(text.substr(0, colon));
  if (!gen) return std::nullopt;
  return Stamp{*gen, std::string(text.substr(colon + 1))};
}

bool has_content(const Contribution& contribution) {
  return !contribution.upserts.empty() || !contribution.removals.empty() || contribution.epoch != Stamp{};
}

namespace {

std::string header_line(const Contribution& contribution) {
  return fmt::format("{} {} {} epoch={}\n", kMagic, kWrittenVersion, learn_kind_name(contribution.kind),
                     stamp_text(contribution.epoch));
}

void append_upsert_line(std::string& out, const Upsert& upsert) {
  out.append("+\t").append(upsert.key).append("\t").append(upsert.text).append("\t");
  out.append(stamp_text(upsert.stamp)).append("\t").append(std::to_string(upsert.count));
  for (const std::string& extra : upsert.extras) out.append("\t").append(extra);
  out += '\n';
}

void append_removal_line(std::string& out, const Removal& removal) {
  out.append("-\t").append(removal.key).append("\t").append(removal.text).append("\t");
  out.append(stamp_text(removal.stamp)).append("\n");
}

}  // namespace

std::string format_contribution(const Contribution& contribution) {
  std::string out;
  out.reserve(64 + (contribution.upserts.size() + contribution.removals.size()) * 48);
  out += header_line(contribution);
  for (const auto& [id, upsert] : contribution.upserts) append_upsert_line(out, upsert);
  for (const auto& [id, removal] : contribution.removals) append_removal_line(out, removal);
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

// The entry of line `number` (not empty), or its error.
std::optional<LearnFormatError> read_entry(LearnKind kind, std::string_view line, std::size_t number,
                                           ContributionEntryRead& out) {
  const std::size_t upsert_fields = kind == LearnKind::Temp ? 7 : 6;
  const EntryFields split = split_entry(line);
  const auto& fields = split.at;
  const bool is_upsert = fields[0] == "+";
  if (!is_upsert && fields[0] != "-") return line_error(learn_text::kUnknownLineType, number);
  if (split.count != (is_upsert ? upsert_fields : 4)) return line_error(learn_text::kWrongFieldCount, number);
  auto stamp = parse_stamp(fields[3]);
  if (!stamp) return line_error(learn_text::kBadStamp, number);
  out.is_upsert = is_upsert;
  out.row = normalize_row_key(kind, fields[1], fields[2]);
  if (is_upsert) {
    auto count = parse_plus_u64(fields[4]);
    if (!count) return line_error(learn_text::kBadCount, number);
    out.upsert = Upsert{std::string(fields[1]), std::string(fields[2]), std::move(*stamp), {}, *count};
    out.upsert.extras.reserve(split.count - 5);
    for (std::size_t i = 5; i < split.count; ++i) out.upsert.extras.emplace_back(fields[i]);
  } else {
    out.removal = Removal{std::string(fields[1]), std::string(fields[2]), std::move(*stamp)};
  }
  return std::nullopt;
}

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

LearnResult<Stamp> walk_contribution(LearnKind kind, std::string_view text, const UpsertSink& upsert,
                                     const RemovalSink& removal) {
  const std::size_t first_lf = text.find('\n');
  auto epoch = read_header(kind, without_line_end(text.substr(0, first_lf)));
  if (!epoch) return std::unexpected(epoch.error());
  if (first_lf == std::string_view::npos) return epoch;

  std::string_view rest = text.substr(first_lf + 1);
  std::size_t number = 1;
  ContributionEntryRead entry;
  while (auto line = next_entry_line(rest, number)) {
    if (auto error = read_entry(kind, *line, number, entry)) return std::unexpected(std::move(*error));
    if (entry.is_upsert) {
      upsert(std::move(entry.row), std::move(entry.upsert));
    } else {
      removal(std::move(entry.row), std::move(entry.removal));
    }
  }
  return epoch;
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

LearnResult<Contribution> parse_contribution_rows(LearnKind kind, std::string_view text, const std::set<RowKey>& rows) {
  Contribution contribution = empty_contribution(kind);
  auto epoch = walk_contribution(
      kind, text,
      [&](RowKey&& id, Upsert&& entry) {
        if (rows.contains(id)) put_entry(contribution.upserts, std::move(id), std::move(entry));
      },
      [&](RowKey&& id, Removal&& entry) {
        if (rows.contains(id)) put_entry(contribution.removals, std::move(id), std::move(entry));
      });
  if (!epoch) return std::unexpected(epoch.error());
  contribution.epoch = std::move(*epoch);
  return contribution;
}

std::optional<std::string> replace_contribution_rows(LearnKind kind, std::string_view text,
                                                     const std::set<RowKey>& rows, const Contribution& entries) {
  std::string out;
  auto next_upsert = entries.upserts.begin();
  auto next_removal = entries.removals.begin();
  auto flush_upserts = [&](const RowKey* below) {
    for (; next_upsert != entries.upserts.end() && (!below || next_upsert->first < *below); ++next_upsert) {
      append_upsert_line(out, next_upsert->second);
    }
  };
  auto flush_removals = [&](const RowKey* below) {
    for (; next_removal != entries.removals.end() && (!below || next_removal->first < *below); ++next_removal) {
      append_removal_line(out, next_removal->second);
    }
  };
  // Each entry of the text is written again and must come out as the very line it was read from,
  // in strictly ascending order, upserts first, none older than the epoch: a text as
  // format_contribution writes it, which a whole parse would give back unchanged.
  out = header_line(entries);
  if (entries.kind != kind || !text.starts_with(out)) return std::nullopt;
  out.reserve(text.size() + (entries.upserts.size() + entries.removals.size()) * 48);
  std::size_t at = out.size();
  const Stamp& epoch = entries.epoch;
  bool canonical = true;
  bool in_removals = false;
  std::optional<RowKey> previous;
  std::string line;
  auto as_read = [&](const RowKey& row, const Stamp& stamp) {
    canonical = text.compare(at, line.size(), line) == 0 && (!previous || *previous < row) && !(stamp < epoch);
    at += line.size();
    previous = row;
  };
  auto header = walk_contribution(
      kind, text,
      [&](RowKey&& row, Upsert&& upsert) {
        if (!canonical) return;
        if (in_removals) {
          canonical = false;
          return;
        }
        line.clear();
        append_upsert_line(line, upsert);
        as_read(row, upsert.stamp);
        flush_upserts(&row);
        if (!rows.contains(row)) out += line;
      },
      [&](RowKey&& row, Removal&& removal) {
        if (!canonical) return;
        if (!in_removals) {
          in_removals = true;
          previous.reset();
          flush_upserts(nullptr);
        }
        line.clear();
        append_removal_line(line, removal);
        as_read(row, removal.stamp);
        flush_removals(&row);
        if (!rows.contains(row)) out += line;
      });
  if (!header || !canonical || at != text.size()) return std::nullopt;
  flush_upserts(nullptr);
  flush_removals(nullptr);
  return out;
}

}  // namespace drel::sync
