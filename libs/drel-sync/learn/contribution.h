#pragma once
// Contributions: one device's changes to one learning table (rows set and rows removed, each
// with a version stamp), and their text form exchanged through the lanes.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "drel-sync/errors/learn_format_error.h"
#include "drel-sync/learn/learn_kind.h"

namespace drel::sync {

// Ordered by gen, then by text byte by byte. The null stamp is {0, ""}.
struct Stamp {
  std::uint64_t gen = 0;
  std::string text;
  auto operator<=>(const Stamp&) const = default;
  bool operator==(const Stamp&) const = default;
};

// "0" for the null stamp, else "{gen}:{text}".
std::string stamp_text(const Stamp& stamp);
std::optional<Stamp> parse_stamp(std::string_view text);

struct Upsert {
  std::string key;  // as written
  std::string text;
  Stamp stamp;
  std::vector<std::string> extras;  // the kind's extra columns, in order
  std::uint64_t count = 0;
  bool operator==(const Upsert&) const = default;
};

struct Removal {
  std::string key;
  std::string text;
  Stamp stamp;
  bool operator==(const Removal&) const = default;
};

struct Contribution {
  LearnKind kind = LearnKind::Temp;
  Stamp epoch;  // entries older than the epoch no longer count
  std::map<RowKey, Upsert> upserts;
  std::map<RowKey, Removal> removals;
  bool operator==(const Contribution&) const = default;
};

inline Contribution empty_contribution(LearnKind kind) { return Contribution{kind, {}, {}, {}}; }
// An upsert or a removal, or an epoch other than the null stamp.
bool has_content(const Contribution& contribution);

// Header "#drel-learn 1 {kind} epoch={stamp}", then "+" lines, then "-" lines, LF-ended.
std::string format_contribution(const Contribution& contribution);
// The pieces of format_contribution: its header line, and the line of each entry.
std::string contribution_header(LearnKind kind, const Stamp& epoch);
void append_entry_line(std::string& out, const Upsert& upsert);
void append_entry_line(std::string& out, const Removal& removal);
// Accepts versions 0 and 1 and CR LF line ends; the first error rejects the whole text.
LearnResult<Contribution> parse_contribution(LearnKind kind, std::string_view text);
// The same with only the entries of `rows` kept (the epoch as it is): the same errors, without
// holding the entries of a large text that a few changed rows do not need.
LearnResult<Contribution> parse_contribution_rows(LearnKind kind, std::string_view text, const std::set<RowKey>& rows);

// Where the entries of a contribution text stand, known when every line after the header is an
// entry ended by a bare LF, the upserts come before the removals and each kind's rows strictly
// ascend: a row's entries are then found by a search instead of a walk over every line.
struct ContributionLayout {
  Stamp epoch;
  std::size_t upserts_at = 0;   // the first entry line
  std::size_t removals_at = 0;  // the first removal line, or the end when there is none
  std::size_t end = 0;          // the text's size
  bool operator==(const ContributionLayout&) const = default;
};

// parse_contribution_rows, also telling the text's layout when it has one (none otherwise).
LearnResult<Contribution> parse_contribution_rows(LearnKind kind, std::string_view text, const std::set<RowKey>& rows,
                                                  std::optional<ContributionLayout>& layout);

// Bytes [from, to) of a text, or fewer or none when they cannot be read; the view lasts until the
// next call.
using TextPieces = std::function<std::optional<std::string_view>(std::size_t from, std::size_t to)>;
// The entries of `rows` in a text whose layout a read of that very text found, read a piece at a
// time (as a file is): what parse_contribution_rows gives, found by a search of each kind's lines.
// None when a piece cannot be read whole or a line found is not laid out as `layout` says.
std::optional<Contribution> find_contribution_rows(LearnKind kind, const TextPieces& pieces,
                                                   const ContributionLayout& layout, const std::set<RowKey>& rows);
std::optional<Contribution> find_contribution_rows(LearnKind kind, std::string_view text,
                                                   const ContributionLayout& layout, const std::set<RowKey>& rows);

// format_contribution of the contribution `text` holds with its entries of `rows` replaced by
// those of `entries`, which holds entries of those rows alone, under the text's epoch: a few
// changed rows of a large contribution are written without holding its other entries. None
// when the text is not exactly as format_contribution writes its contribution (or does not
// parse, or has another epoch): the whole text is then parsed instead.
std::optional<std::string> replace_contribution_rows(LearnKind kind, std::string_view text,
                                                     const std::set<RowKey>& rows, const Contribution& entries);

// The entries of a contribution text handed over one at a time, in the order of its lines, as
// parse_contribution reads them (a later entry of the same row comes too): a walk over a large
// contribution needs no map of its entries. The epoch, or the first error (the walk stops there).
using UpsertSink = std::function<void(RowKey&&, Upsert&&)>;
using RemovalSink = std::function<void(RowKey&&, Removal&&)>;
LearnResult<Stamp> walk_contribution(LearnKind kind, std::string_view text, const UpsertSink& upsert,
                                     const RemovalSink& removal);
// The same walk handing over only the entries of `rows`: every line is read and checked as
// above (the same errors), but the entries of the other rows are never built.
LearnResult<Stamp> walk_contribution_rows(LearnKind kind, std::string_view text, const std::set<RowKey>& rows,
                                          const UpsertSink& upsert, const RemovalSink& removal);

// The upserts or the removals of a contribution text one at a time, in the order of their lines,
// as walk_contribution reads them (a later entry of the same row comes too): two large texts are
// walked side by side without a map of either. The walk stops at the first error of a line it
// reads: every line but those of the other kind, which a cursor over that kind reads.
class ContributionCursor {
 public:
  enum class Only { Upserts, Removals };
  // The header's error; the first entry is at hand.
  static LearnResult<ContributionCursor> open(LearnKind kind, std::string_view text, Only only);
  ContributionCursor(ContributionCursor&&) noexcept;
  ContributionCursor& operator=(ContributionCursor&&) noexcept;
  ~ContributionCursor();

  // At the end, or at the first line that does not read (then error() has it).
  bool done() const;
  const std::optional<LearnFormatError>& error() const;
  const Stamp& epoch() const;
  const RowKey& row() const;
  const Upsert& upsert() const;    // walking upserts
  const Removal& removal() const;  // walking removals
  void advance();

 private:
  struct State;
  explicit ContributionCursor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace drel::sync
