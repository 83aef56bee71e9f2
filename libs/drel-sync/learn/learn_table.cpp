/*
 * Reads and writes learning tables: a YAML head that names the columns, then one row per line with
 * its fields parted by TABs. Reading checks the encoding, normalises the text, finds the head and
 * works out which field holds what; the body is then taken line by line through one shared
 * function, whether the rows go into a map, are only counted or are handed out by a cursor.
 * Comment lines and unreadable lines are kept when a table is filled, and writing puts them back
 * after the rows. Writing keeps an existing head apart from its sync entry, or makes a new one
 * when there is none.
 */
#include "drel-sync/learn/learn_table.h"

#include <algorithm>
#include <functional>
#include <limits>

#include "drel-sync/learn/decimal.h"
#include "drel-sync/learn/texts.h"
#include "drel-utils/fill.h"
#include "drel-utils/text.h"

namespace drel::sync {
namespace {

// Counts travel as 64-bit numbers but must fit 32 bits; a larger one makes its line a bad line.
constexpr std::uint64_t kMaxTableCount = std::numeric_limits<std::uint32_t>::max();
// With this line after the head, a body line that starts with "#" and holds a TAB is a row, not a
// comment.
constexpr std::string_view kMarker = "# no comment";

// One line of a text: its content (no LF, no CR before the LF) and the whole line with its end.
struct Line {
  std::string_view content;
  std::string_view whole;
};

// The line starting at `start` (before the end of the text).
Line line_at(std::string_view text, std::size_t start) {
  std::size_t lf = text.find('\n', start);
  // A last line without LF runs to the end of the text.
  std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
  std::string_view whole = text.substr(start, end - start);
  std::string_view content = whole;
  if (content.ends_with('\n')) content.remove_suffix(1);
  // A CR is part of the line end only when an LF follows: "a\r\n" has the content "a", while a
  // final "a\r" keeps its CR.
  if (lf != std::string_view::npos && content.ends_with('\r')) content.remove_suffix(1);
  return {content, whole};
}

// Each whole line has at least one byte, so the loop moves on. "a\nb\n" gives two lines, with no
// empty third. The lines are views, so the text must outlive them.
std::vector<Line> lines_of(std::string_view text) {
  std::vector<Line> lines;
  for (std::size_t start = 0; start < text.size(); start += lines.back().whole.size()) {
    lines.push_back(line_at(text, start));
  }
  return lines;
}

bool is_blank(std::string_view line) {
  // A row's line starts with a printable ASCII byte: no white space to decode.
  if (!line.empty() && line.front() > ' ' && line.front() < 0x7F) return false;
  // Bytes from 0x80 up come here whether char is signed or not: as negative values they fail the
  // first comparison, as positive ones the last.
  return utils::trim_unicode_whitespace(line).empty();
}

// Looks at bytes only, so the readers can call it before the UTF-8 check. Empty input counts as
// blank and reads as an empty table, not as an error.
bool all_ascii_blank(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(),
                     [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; });
}

// Gives "\n", "\r\n" or, for a last line without LF, nothing, so that a rewritten line can keep
// the end it had.
std::string_view line_end_of(const Line& line) { return line.whole.substr(line.content.size()); }

std::string_view trim_ascii_left(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

std::string_view trim_ascii_right(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Into `fields`, reused from line to line: a large table has hundreds of thousands of lines.
void split_tabs(std::string_view line, std::vector<std::string_view>& fields) {
  fields.clear();
  for (;;) {
    std::size_t tab = line.find('\t');
    // Empty fields are kept, so positions match the columns: "a\t\tb" gives "a", "" and "b".
    // Without a TAB, substr takes the whole rest.
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return;
    line.remove_prefix(tab + 1);
  }
}

// Takes the first unindented "columns:" line, whose list must stand in brackets on that same line.
// Names are trimmed but not unquoted.
LearnResult<std::vector<std::string>> read_columns(std::string_view head) {
  for (const Line& line : lines_of(head)) {
    if (!line.content.starts_with("columns:")) continue;
    std::string_view list = utils::trim_unicode_whitespace(line.content.substr(8));
    // The size test comes first: front and back need a non-empty list, and size - 2 below must not
    // wrap around.
    if (list.size() < 2 || list.front() != '[' || list.back() != ']') {
      return std::unexpected(LearnFormatError::format(std::string(learn_text::kColumnsNotFlow)));
    }
    std::vector<std::string> columns;
    for (std::string_view rest = list.substr(1, list.size() - 2);;) {
      std::size_t comma = rest.find(',');
      std::string_view name = utils::trim_unicode_whitespace(rest.substr(0, comma));
      // An empty name is skipped and takes no position: "[text, , count]" gives text at 0 and
      // count at 1.
      if (!name.empty()) columns.emplace_back(name);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return columns;
  }
  return std::unexpected(LearnFormatError::format(std::string(learn_text::kNoColumns)));
}

// When a name is repeated, the first position counts.
std::optional<std::size_t> column_index(const std::vector<std::string>& columns, std::string_view name) {
  auto it = std::find(columns.begin(), columns.end(), name);
  if (it == columns.end()) return std::nullopt;
  return static_cast<std::size_t>(it - columns.begin());
}

// A count field: trimmed, signed decimal (empty reads 0), within 0 to 2^32 - 1.
std::optional<std::uint64_t> table_count(std::string_view field) {
  // Most counts are a few digits alone, read as they stand: nothing to trim, no sign, no overflow.
  if (!field.empty() && field.size() <= 18 && std::ranges::all_of(field, [](char c) { return c >= '0' && c <= '9'; })) {
    // Eighteen digits are at most 10^18 - 1, which fits in 64 bits, so the sum cannot overflow
    // before the range is checked. "007" gives 7, and 4294967296 is refused.
    std::uint64_t value = 0;
    for (char c : field) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > kMaxTableCount) return std::nullopt;
    return value;
  }
  // Fields with white space, a sign or more than eighteen digits come here, as do empty ones. No
  // value means the field is no usable count, which is different from the 0 of an empty field.
  std::string_view trimmed = utils::trim_unicode_whitespace(field);
  if (trimmed.empty()) return 0;
  auto value = parse_signed_i64(trimmed);
  if (!value || *value < 0 || static_cast<std::uint64_t>(*value) > kMaxTableCount) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

}  // namespace

// Which fields of a row line hold what. Outside the unnamed namespace because the row cursor's
// state, a type with linkage, holds one.
struct ColumnPlan {
  // Positions among the fields of a split line, counted from 0. Being indexes, they stay valid
  // when the list of column names is moved.
  std::size_t key = 0, text = 0, count = 0;
  // One entry for each of the kind's extra columns, in the order of extra_columns; empty where the
  // table has no such column.
  std::vector<std::optional<std::size_t>> extras;
};

namespace {

// The next row of the body from `start` on; false at the end. Blank lines are passed over;
// comment and bad lines go to `table` when there is one.
bool next_body_row(LearnKind kind, std::string_view body, std::size_t& start, const ColumnPlan& plan, bool marker,
                   std::vector<std::string_view>& fields, RowKey& id, TableRow& row, LearnTable* table,
                   std::size_t* bad_lines = nullptr) {
  while (start < body.size()) {
    const Line line = line_at(body, start);
    // Moved on before the line is judged, so that each "continue" below goes to the next line and
    // a found row leaves "start" ready for the next call.
    start += line.whole.size();
    std::string_view content = line.content;
    if (is_blank(content)) continue;
    // With the marker, "#a\tb\t1" goes on to be read as a row and "# note" is still a comment.
    // Without it, both are comments.
    if (content.starts_with('#') && (!marker || content.find('\t') == std::string_view::npos)) {
      if (table) table->kept_lines.emplace_back(content);
      continue;
    }
    split_tabs(content, fields);
    std::optional<std::uint64_t> count;
    // The line needs only the fields of the key, text and count. A line too short for them leaves
    // the count unset and is handled like one with an unreadable count.
    if (plan.key < fields.size() && plan.text < fields.size() && plan.count < fields.size()) {
      count = table_count(fields[plan.count]);
    }
    if (!count) {
      // A bad line is kept as well as counted, so writing the table again does not lose it.
      if (table) {
        ++table->bad_lines;
        table->kept_lines.emplace_back(content);
      }
      // A separate counter, for the cursor, which has no table to count in.
      if (bad_lines) ++*bad_lines;
      continue;
    }
    row.key = fields[plan.key];
    row.text = fields[plan.text];
    row.count = *count;
    // Sized anew for each row, because read_body may have moved the last row's contents away.
    row.extras.resize(plan.extras.size());
    for (std::size_t i = 0; i < plan.extras.size(); ++i) {
      const auto& at = plan.extras[i];
      // A column the table lacks and a field the line is too short for both read as empty, so the
      // extras keep their positions.
      row.extras[i] = at && *at < fields.size() ? fields[*at] : "";
    }
    // Only the key and text go into the id: two lines that differ just in count or extras are the
    // same row.
    normalize_row_key_into(kind, row.key, row.text, id);
    return true;
  }
  return false;
}

// Into `table`, or with `row_lines` only counted when it is given.
void read_body(LearnKind kind, std::string_view body, const ColumnPlan& plan, bool marker, LearnTable& table,
               std::size_t* row_lines = nullptr) {
  std::vector<std::string_view> fields;
  RowKey id;
  TableRow row;
  // The loop has no step of its own: next_body_row moves "start". The fields, id and row are
  // declared outside so their memory can serve line after line.
  for (std::size_t start = 0; next_body_row(kind, body, start, plan, marker, fields, id, row, &table);) {
    // Comments and bad lines have already gone into the table here. Lines that repeat a row are
    // counted too, so the number can exceed that of distinct rows.
    if (row_lines) {
      ++*row_lines;
      continue;
    }
    // A written table lists its rows in order: each goes in at the end without a search. A later
    // line of the same row is dropped.
    if (table.rows.empty() || std::prev(table.rows.end())->first < id) {
      // Only an id strictly greater than the last comes here. An equal one goes to try_emplace,
      // which leaves the row already present as it is.
      table.rows.emplace_hint(table.rows.end(), std::move(id), std::move(row));
    } else {
      table.rows.try_emplace(std::move(id), std::move(row));
    }
  }
}

// Where the rows of a normalised text start, and how they are read.
struct TableLayout {
  // Its "end" is an offset into the normalised text and must not be applied to the bytes as they
  // were given.
  YamlHead head;
  std::vector<std::string> columns;
  ColumnPlan plan;
};

LearnResult<TableLayout> read_layout(LearnKind kind, std::string_view text) {
  auto found = find_yaml_head(text);
  if (!found) return std::unexpected(found.error());
  TableLayout layout;
  layout.head = *found;
  // Only the head is searched, so a body line that starts with "columns:" cannot be taken for the
  // list.
  auto columns = read_columns(text.substr(0, found->end));
  if (!columns) return std::unexpected(columns.error());
  layout.columns = std::move(*columns);
  auto key_at = column_index(layout.columns, key_column(kind));
  auto text_at = column_index(layout.columns, "text");
  if (!key_at || !text_at) {
    return std::unexpected(
        LearnFormatError::format(utils::fill(learn_text::kMissingKeyColumn, key_column(kind), "text")));
  }
  auto count_at = column_index(layout.columns, "count");
  if (!count_at) return std::unexpected(LearnFormatError::format(std::string(learn_text::kMissingCount)));
  layout.plan.key = *key_at;
  layout.plan.text = *text_at;
  layout.plan.count = *count_at;
  // A missing extra column is no error, unlike the key, text and count: its empty entry makes the
  // field read as empty in each row.
  for (std::string_view extra : extra_columns(kind)) layout.plan.extras.push_back(column_index(layout.columns, extra));
  return layout;
}

// --- writing the head -------------------------------------------------------------------

std::string new_head(LearnKind kind, std::string_view group, std::optional<std::string_view> sync) {
  // The columns stand in the default order, the same that format_learn_table_with uses for the
  // rows under a new head. The two must stay in step.
  std::string cols;
  for (std::string_view column : default_table_columns(kind)) {
    if (!cols.empty()) cols += ", ";
    cols += column;
  }
  std::string head = "---\ncolumns: [" + cols + "]\n";
  const std::string kind_name(learn_kind_name(kind));
  // Completion tables get their mapping on one line, the others as an indented block.
  // head_with_sync and table_sync_mark handle both forms.
  if (kind == LearnKind::Completion) {
    head += "drel: {kind: " + kind_name + ", escape: true";
    if (sync) head += ", sync: " + std::string(*sync);
    head += "}\n";
  } else {
    head += "drel:\n  kind: " + kind_name + "\n";
    // Only these two kinds get the spacing entry, and only in a group under "pinyin/".
    if ((kind == LearnKind::Temp || kind == LearnKind::Freq) && group.starts_with("pinyin/")) {
      head += "  code_spacing: syllable\n";
    }
    head += "  escape: true\n";
    if (sync) head += "  sync: " + std::string(*sync) + "\n";
  }
  head += "...\n";
  // A new head has the marker from the start, so rows whose line starts with "#" can be written
  // under it.
  head += kMarker;
  head += "\n";
  return head;
}

// The caller has seen that the value after "drel:" starts with a brace, so the search for "{"
// succeeds. Nothing but the sync entry is meant to change; the line end is carried over.
std::string set_flow_sync(const Line& line, std::string_view value) {
  std::string_view content = line.content;
  const std::size_t p = content.find('{');
  std::string out;
  const std::size_t s = content.find("sync:", p + 1);
  if (s != std::string_view::npos) {
    std::size_t after = s + 5;
    // The old value runs to the next comma or closing brace, or to the end of the line. With the
    // value v, "{sync: a, kind: b}" becomes "{sync: v, kind: b}".
    std::size_t stop = content.find_first_of(",}", after);
    if (stop == std::string_view::npos) stop = content.size();
    out.append(content.substr(0, after)).append(" ").append(value).append(content.substr(stop));
  } else {
    std::size_t c = content.rfind('}');
    // Without a closing brace the entry goes at the end of the line.
    if (c == std::string_view::npos || c < p) c = content.size();
    std::string_view between = content.substr(p + 1, c - p - 1);
    out.append(trim_ascii_right(content.substr(0, c)));
    // The comma is needed only after another entry: "{kind: a}" becomes "{kind: a, sync: v}", and
    // "{}" becomes "{sync: v}".
    if (!utils::trim_unicode_whitespace(between).empty()) out.append(", ");
    out.append("sync: ").append(value).append(content.substr(c));
  }
  out.append(line_end_of(line));
  return out;
}

// An empty line is not part of the block, so it ends the mapping just as an unindented line does.
bool is_block_line(const Line& line) {
  return !line.content.empty() && (line.content.front() == ' ' || line.content.front() == '\t');
}

// The head with its "drel:" mapping's sync entry set to `value`.
std::string head_with_sync(std::string_view head, std::string_view value) {
  std::vector<Line> lines = lines_of(head);
  std::string out;
  out.reserve(head.size() + value.size() + 16);
  bool done = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    // Only the first "drel:" mapping is changed; all the lines after it, and other lines before
    // it, are copied with their ends.
    if (done || !line.content.starts_with("drel:")) {
      out.append(line.whole);
      continue;
    }
    std::string_view rest = utils::trim_unicode_whitespace(line.content.substr(5));
    if (rest.starts_with('{')) {
      out.append(set_flow_sync(line, value));
      done = true;
      continue;
    }
    // A plain value after "drel:" is no mapping to put an entry in. The line is copied and the
    // search goes on.
    if (!rest.empty()) {
      out.append(line.whole);
      continue;
    }
    // Block form.
    done = true;
    std::string_view drel_end = line_end_of(line);
    out.append(line.whole);
    // If "drel:" is the last line and has no end, it gets one here, or the entry would land on the
    // same line.
    if (drel_end.empty()) {
      out.append("\n");
      drel_end = "\n";
    }
    std::size_t j = i + 1;
    std::string indent = "  ";
    if (j < lines.size() && is_block_line(lines[j])) {
      std::string_view c = lines[j].content;
      // The indent of the first nested line is taken over, so the sync entry lines up with its
      // neighbours. Two spaces serve when the block is empty.
      indent = std::string(c.substr(0, c.size() - trim_ascii_left(c).size()));
    }
    bool replaced = false;
    for (; j < lines.size() && is_block_line(lines[j]); ++j) {
      if (trim_ascii_left(lines[j].content).starts_with("sync:")) {
        out.append(indent).append("sync: ").append(value).append(line_end_of(lines[j]));
        replaced = true;
      } else {
        out.append(lines[j].whole);
      }
    }
    // With no entry to replace, one is added as the block's last line, with the same line end as
    // the "drel:" line.
    if (!replaced) out.append(indent).append("sync: ").append(value).append(drel_end);
    // The inner loop stopped at the first line after the block; the outer loop's ++i brings "i" to
    // exactly that line.
    i = j - 1;
  }
  return out;
}

// One row's line (without its end) onto `out`, its fields in the order of the columns.
void append_row_line(std::string& out, const TableRowView& row, LearnKind kind,
                     const std::vector<std::string>& columns) {
  // An unknown column is written empty but keeps its TAB, so later fields stay in place: for the
  // columns text, other, count a row gives "a\t\t5". Fields go out as they stand and must hold no
  // TAB or line end.
  const std::string_view key_name = key_column(kind);
  auto extras = extra_columns(kind);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out += '\t';
    const std::string& column = columns[i];
    if (column == key_name) {
      out += row.key;
    } else if (column == "text") {
      out += row.text;
    } else if (column == "count") {
      out += std::to_string(row.count);
    } else if (auto it = std::find(extras.begin(), extras.end(), column); it != extras.end()) {
      // The row's extras follow the order of extra_columns, as next_body_row fills them, whatever
      // the order of the table's columns.
      auto at = static_cast<std::size_t>(it - extras.begin());
      if (at < row.extras.size()) out += row.extras[at];
    }
  }
}

// Without its lines that start with "#".
std::string without_hash_lines(std::string_view lines) {
  std::string out;
  out.reserve(lines.size());
  for (std::size_t start = 0; start < lines.size();) {
    // Every line given must end with LF, as the row lines do. Without one, npos + 1 would be 0 and
    // the loop would start again from the top.
    const std::size_t end = lines.find('\n', start) + 1;
    if (lines[start] != '#') out.append(lines.substr(start, end - start));
    start = end;
  }
  return out;
}

}  // namespace

// The head stays empty, which tells format_learn_table_with to write a new one.
LearnTable empty_learn_table(LearnKind kind) {
  LearnTable table;
  for (std::string_view column : default_table_columns(kind)) table.columns.emplace_back(column);
  return table;
}

// Steps through three states: before "---", inside the head, and after "...". The end it gives is
// the offset of the first byte after the head, including the marker line when there is one.
LearnResult<YamlHead> find_yaml_head(std::string_view text) {
  enum class Where { Before, Inside, After } where = Where::Before;
  std::size_t offset = 0;
  YamlHead head;
  // Line by line from the top: the head ends long before the rows of a large table.
  while (offset < text.size()) {
    const Line line = line_at(text, offset);
    const std::size_t next = offset + line.whole.size();
    switch (where) {
      case Where::Before:
        if (line.content == "---") {
          where = Where::Inside;
        } else if (!line.content.starts_with('#') && !is_blank(line.content)) {
          // Only blank lines and comments may stand before the "---" line.
          return std::unexpected(LearnFormatError::format(std::string(learn_text::kNoYamlHead)));
        }
        break;
      case Where::Inside:
        if (line.content == "...") {
          where = Where::After;
          // For "---\ncolumns: [text]\n...\n" the end is 24. A marker line with its LF right after
          // it makes it 37.
          head.end = next;
        }
        break;
      case Where::After:
        // Blank lines may stand between the "..." line and the marker. They join the head only if
        // the marker follows.
        if (is_blank(line.content)) break;
        if (line.content == kMarker) {
          head.end = next;
          head.comment_marker = true;
        }
        // The first line that is not blank settles the question, so the rows are never scanned.
        return head;
    }
    offset = next;
  }
  // A text that ends after "..." is a table without rows and is accepted; one that ends earlier
  // has no complete head.
  if (where != Where::After) return std::unexpected(LearnFormatError::format(std::string(learn_text::kNoYamlHead)));
  return head;
}

LearnResult<LearnTable> parse_learn_table(LearnKind kind, std::string_view bytes) {
  if (all_ascii_blank(bytes)) return empty_learn_table(kind);
  if (!utils::is_valid_utf8(bytes)) return std::unexpected(LearnFormatError::format(std::string(learn_text::kNotUtf8)));
  // Must live until the body is read: the text and the row fields are views that depend on it.
  utils::NormalizedText normalized = utils::normalize_text(bytes);
  std::string_view text = normalized.text();
  auto layout = read_layout(kind, text);
  if (!layout) return std::unexpected(layout.error());

  LearnTable table;
  table.head = std::string(text.substr(0, layout->head.end));
  table.comment_marker = layout->head.comment_marker;
  table.columns = std::move(layout->columns);
  read_body(kind, text.substr(layout->head.end), layout->plan, layout->head.comment_marker, table);
  return table;
}

// Gives the table without its rows: head, columns, kept lines and the bad line count, plus how
// many row lines there were. That is all format_learn_table_with takes from a table, since its
// rows come from a callback.
LearnResult<TableFrame> parse_learn_table_frame(LearnKind kind, std::string_view bytes) {
  if (all_ascii_blank(bytes)) return TableFrame{empty_learn_table(kind), 0};
  if (!utils::is_valid_utf8(bytes)) return std::unexpected(LearnFormatError::format(std::string(learn_text::kNotUtf8)));
  utils::NormalizedText normalized = utils::normalize_text(bytes);
  std::string_view text = normalized.text();
  auto layout = read_layout(kind, text);
  if (!layout) return std::unexpected(layout.error());

  TableFrame frame;
  frame.table.head = std::string(text.substr(0, layout->head.end));
  frame.table.comment_marker = layout->head.comment_marker;
  frame.table.columns = std::move(layout->columns);
  read_body(kind, text.substr(layout->head.end), layout->plan, layout->head.comment_marker, frame.table,
            &frame.row_lines);
  return frame;
}

// What the cursor needs between two calls. The body is a view tied to the normalised text beside
// it, so both are kept together behind one pointer, and moving the cursor does not move them.
struct TableRowCursor::State {
  LearnKind kind = LearnKind::Temp;
  utils::NormalizedText normalized{std::string_view()};
  std::string_view body;
  std::size_t start = 0;
  ColumnPlan plan;
  bool marker = false;
  std::vector<std::string_view> fields;
  // False before the first row is read and again after the last; the key and row mean something
  // only while it is true.
  bool has_row = false;
  RowKey key;
  TableRow row;
  std::size_t bad_lines = 0;
};

TableRowCursor::TableRowCursor(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here because the type State is complete only in this file, and a unique_ptr needs the
// complete type to delete what it holds.
TableRowCursor::TableRowCursor(TableRowCursor&&) noexcept = default;
TableRowCursor& TableRowCursor::operator=(TableRowCursor&&) noexcept = default;
TableRowCursor::~TableRowCursor() = default;

LearnResult<TableRowCursor> TableRowCursor::open(LearnKind kind, std::string_view bytes) {
  auto state = std::make_unique<State>();
  state->kind = kind;
  // Blank input leaves the body empty, so the advance below finds no row and the cursor is done at
  // once.
  if (!all_ascii_blank(bytes)) {
    if (!utils::is_valid_utf8(bytes)) {
      return std::unexpected(LearnFormatError::format(std::string(learn_text::kNotUtf8)));
    }
    // The state stays where it is made: the body may be a view into its own copy of the text.
    state->normalized = utils::normalize_text(bytes);
    const std::string_view text = state->normalized.text();
    auto layout = read_layout(kind, text);
    if (!layout) return std::unexpected(layout.error());
    state->body = text.substr(layout->head.end);
    state->plan = std::move(layout->plan);
    state->marker = layout->head.comment_marker;
  }
  TableRowCursor cursor(std::move(state));
  // The cursor is opened on its first row, so a caller checks done before using the key or row and
  // calls advance after it.
  cursor.advance();
  return cursor;
}

bool TableRowCursor::done() const { return !state_->has_row; }
// The reference shows the current row only: the next advance writes over the same object. The same
// holds for the row.
const RowKey& TableRowCursor::key() const { return state_->key; }
const TableRow& TableRowCursor::row() const { return state_->row; }

void TableRowCursor::advance() {
  State& s = *state_;
  // With no table given, comments are passed over and bad lines only counted. Rows come in the
  // order of the text, and a repeated row is handed out again, where parse_learn_table would drop
  // it.
  s.has_row = next_body_row(s.kind, s.body, s.start, s.plan, s.marker, s.fields, s.key, s.row, nullptr, &s.bad_lines);
}

// Covers the lines passed so far, so it is the total only once the cursor is done.
std::size_t TableRowCursor::bad_lines() const { return state_->bad_lines; }

std::string format_learn_table(const LearnTable& table, const TableRows& rows, LearnKind kind, std::string_view group,
                               std::optional<std::string_view> sync, std::vector<std::string>* warnings) {
  // The rows come from the map given, in the order of their ids; the table's own rows are not
  // written. The extras list is refilled for each row, so a view is good only during the call that
  // takes it.
  auto each_row = [&](const TableRowSink& take) {
    std::vector<std::string_view> extras;
    for (const auto& [id, row] : rows) {
      extras.assign(row.extras.begin(), row.extras.end());
      take(TableRowView{row.key, row.text, row.count, extras});
    }
  };
  return format_learn_table_with(table, each_row, kind, group, sync, warnings);
}

std::string format_learn_table_with(const LearnTable& table, const std::function<void(const TableRowSink&)>& rows,
                                    LearnKind kind, std::string_view group, std::optional<std::string_view> sync,
                                    std::vector<std::string>* warnings) {
  std::string out;
  // Points at the table's columns or at the defaults below, which must therefore live as long as
  // the rows are written.
  const std::vector<std::string>* columns = &table.columns;
  std::vector<std::string> defaults;
  bool marker = table.comment_marker;
  if (table.head.empty()) {
    out = new_head(kind, group, sync);
    for (std::string_view column : default_table_columns(kind)) defaults.emplace_back(column);
    columns = &defaults;
    marker = true;
  } else {
    // Without a sync value the head goes out exactly as it was read, with any entry it had.
    out = sync ? head_with_sync(table.head, *sync) : table.head;
  }

  // The row lines go into one text: each line a string of its own would cost an allocation per row.
  std::string lines;
  bool hash_rows = false;
  bool any_row = false;
  rows([&](const TableRowView& row) {
    any_row = true;
    const std::size_t start = lines.size();
    append_row_line(lines, row, kind, *columns);
    // Tests the line as written, since whichever column comes first decides its first byte. The
    // size check covers a row that wrote nothing.
    hash_rows = hash_rows || (lines.size() > start && lines[start] == '#');
    lines += '\n';
  });
  // Without the comment marker a line starting with "#" reads back as a comment, and the row
  // would be lost. The marker is added unless a kept "#" line with a TAB would then turn into
  // a row; in that case those rows are left out, with a warning.
  if (hash_rows && !marker) {
    // For example, a kept "#a\tb\t1" is a comment without the marker but would read as a row with
    // it.
    const bool kept_tab_comment =
        std::any_of(table.kept_lines.begin(), table.kept_lines.end(),
                    [](const std::string& l) { return l.starts_with('#') && l.find('\t') != std::string::npos; });
    if (kept_tab_comment) {
      lines = without_hash_lines(lines);
      // One warning names the group, however many rows were left out; a caller that passes no list
      // gets none.
      if (warnings) warnings->push_back(utils::fill(learn_text::kHashKeyRowsLeftOut, group));
    } else {
      // The marker must stand on a line of its own, or find_yaml_head would not recognise it.
      if (!out.empty() && !out.ends_with('\n')) out += '\n';
      out.append(kMarker).append("\n");
    }
  }
  // A head whose last line has no line end would otherwise swallow the first line after it.
  if (!out.empty() && !out.ends_with('\n') && (any_row || !table.kept_lines.empty())) out += '\n';
  out.reserve(out.size() + lines.size());
  out += lines;
  // Comments and bad lines that stood between rows end up after the last row.
  for (const std::string& kept : table.kept_lines) out.append(kept).append("\n");
  return out;
}

// Finds the sync value that new_head and head_with_sync write, in either form. Bytes that are not
// UTF-8, a missing head and a missing entry all give no value; an entry with nothing after the
// colon gives an empty string.
std::optional<std::string> table_sync_mark(std::string_view bytes) {
  if (!utils::is_valid_utf8(bytes)) return std::nullopt;
  utils::NormalizedText normalized = utils::normalize_text(bytes);
  std::string_view text = normalized.text();
  auto found = find_yaml_head(text);
  if (!found) return std::nullopt;
  // True while the lines belong to a "drel:" mapping in block form, so that an indented "sync:"
  // under another key is not taken.
  bool block = false;
  for (const Line& line : lines_of(text.substr(0, found->end))) {
    std::string_view content = line.content;
    if (content.starts_with("drel:")) {
      std::string_view rest = utils::trim_unicode_whitespace(content.substr(5));
      if (rest.empty()) {
        block = true;
        continue;
      }
      if (rest.starts_with('{')) {
        std::string_view inner = rest.substr(1);
        // The entries end at the first closing brace, or at the end of the line when there is
        // none.
        inner = inner.substr(0, inner.find('}'));
        for (;;) {
          std::size_t comma = inner.find(',');
          std::string_view piece = utils::trim_unicode_whitespace(inner.substr(0, comma));
          if (piece.starts_with("sync:")) return std::string(utils::trim_unicode_whitespace(piece.substr(5)));
          // A mapping on one line without the entry ends the search. "{kind: a, sync: v}" is cut
          // into "kind: a" and "sync: v", and the second gives "v".
          if (comma == std::string_view::npos) return std::nullopt;
          inner.remove_prefix(comma + 1);
        }
      }
      block = false;
      continue;
    }
    if (block && !content.empty() && (content.front() == ' ' || content.front() == '\t')) {
      std::string_view entry = trim_ascii_left(content);
      if (entry.starts_with("sync:")) return std::string(utils::trim_unicode_whitespace(entry.substr(5)));
      continue;
    }
    // An empty or unindented line closes the block, by the same rule as is_block_line.
    block = false;
  }
  return std::nullopt;
}

}  // namespace drel::sync
