#pragma once
// Learning table files: the text format the core and this service both write. The head
// ("---" ... "...", and an optional "# no comment" marker) is kept byte for byte; only its
// "sync:" entry is ever set. Body lines are rows of TAB-separated fields, comments, or bad
// lines that are kept as they are.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drel-sync/errors/learn_format_error.h"
#include "drel-sync/learn/learn_kind.h"

namespace drel::sync {

struct TableRow {
  std::string key;  // as written, not normalised
  std::string text;
  std::uint64_t count = 0;          // a parsed file yields 0 to 4294967295 only
  std::vector<std::string> extras;  // one per extra column of the kind, in the kind's order
  bool operator==(const TableRow&) const = default;
};

using TableRows = std::map<RowKey, TableRow>;

struct LearnTable {
  std::string head;  // normalised text up to the end of the head; empty for an empty table
  std::vector<std::string> columns;
  std::vector<std::string> kept_lines;  // comment and bad body lines, without line ends
  TableRows rows;
  std::uint64_t bad_lines = 0;
  bool comment_marker = false;  // the head ends with "# no comment": "#" lines with a TAB are rows
  bool operator==(const LearnTable&) const = default;
};

// No head, the kind's default columns, nothing else.
LearnTable empty_learn_table(LearnKind kind);

struct YamlHead {
  std::size_t end = 0;  // offset just past the head's last line (and its line end)
  bool comment_marker = false;
};

// Over normalised text; error Format "缺少 YAML 头".
LearnResult<YamlHead> find_yaml_head(std::string_view text);

// Whole file content. Bytes that are all ASCII blanks give the empty table.
LearnResult<LearnTable> parse_learn_table(LearnKind kind, std::string_view bytes);

// The table around its rows: head, columns, kept lines and bad-line count as parse_learn_table
// gives them, with no row held. `row_lines` counts the row lines (a later line of a row too). A
// large table is then walked with a TableRowCursor over the same text instead of held as a map.
struct TableFrame {
  LearnTable table;  // its rows left empty
  std::size_t row_lines = 0;
};
LearnResult<TableFrame> parse_learn_table_frame(LearnKind kind, std::string_view bytes);

// The rows of a table text one at a time, in the order of its lines, each as parse_learn_table
// reads it (a later line of the same row comes too): a walk over a large table needs no map of
// all its rows. It holds a view of the text it was opened on.
class TableRowCursor {
 public:
  // The errors of parse_learn_table; the first row is at hand.
  static LearnResult<TableRowCursor> open(LearnKind kind, std::string_view bytes);
  TableRowCursor(TableRowCursor&&) noexcept;
  TableRowCursor& operator=(TableRowCursor&&) noexcept;
  ~TableRowCursor();

  bool done() const;
  const RowKey& key() const;
  const TableRow& row() const;
  void advance();
  // The lines passed over so far that hold no row (neither blank nor a comment): with no row at
  // hand, every such line of the text.
  std::size_t bad_lines() const;

 private:
  struct State;
  explicit TableRowCursor(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Rows already in a map, walked like a TableRowCursor over a table text, so one walk serves
// both.
class RowMapCursor {
 public:
  explicit RowMapCursor(const TableRows& rows) : at_(rows.begin()), end_(rows.end()) {}
  bool done() const { return at_ == end_; }
  const RowKey& key() const { return at_->first; }
  const TableRow& row() const { return at_->second; }
  void advance() { ++at_; }

 private:
  TableRows::const_iterator at_;
  TableRows::const_iterator end_;
};

// The table text: the head (kept, or new when the table had none) with `sync` set as its
// "sync" entry when given, then `rows` in identity order, then the kept lines. Rows that
// would read back as comments, in a head without the comment marker whose kept lines stop
// the marker from being added, are left out with a warning appended to `warnings`.
std::string format_learn_table(const LearnTable& table, const TableRows& rows, LearnKind kind, std::string_view group,
                               std::optional<std::string_view> sync, std::vector<std::string>* warnings = nullptr);

// A row to write, as views into whatever holds it.
struct TableRowView {
  std::string_view key;
  std::string_view text;
  std::uint64_t count = 0;
  std::span<const std::string_view> extras;
};
using TableRowSink = std::function<void(const TableRowView&)>;

// The same text with the rows handed to the sink one at a time, in identity order, by `rows`:
// rows made as they are written need not be held all at once.
std::string format_learn_table_with(const LearnTable& table, const std::function<void(const TableRowSink&)>& rows,
                                    LearnKind kind, std::string_view group, std::optional<std::string_view> sync,
                                    std::vector<std::string>* warnings = nullptr);

// The "sync" value of the head of a table file's content; none for any problem.
std::optional<std::string> table_sync_mark(std::string_view bytes);

}  // namespace drel::sync
