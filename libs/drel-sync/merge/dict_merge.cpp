#include "drel-sync/merge/dict_merge.h"

#include <charconv>

#include "drel-sync/merge/dict_row_index.h"
#include "drel-sync/merge/white_space.h"
#include "drel-utils/text.h"

namespace drel::sync {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

using Lines = std::vector<std::string_view>;
using Group = DictRowIndex::Group;
constexpr Group kNone = DictRowIndex::kNone;

bool is_head_open(std::string_view line) {
  while (line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
  return merge_text::trim_end(line) == "---";
}

std::string join_lines(const Lines& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

// One row key's group on each side, kNone where that side lacks it.
struct RowSides {
  Group ours = kNone;
  Group theirs = kNone;
  Group base = kNone;
  Group older = kNone;
};

enum class Choice { Drop, Ours, Theirs };

// Picks the side whose lines stand for one row key, or none when the key is dropped.
Choice choose_rows(const RowSides& at, const DictRowIndex& ours, const DictRowIndex& theirs, const DictRowIndex* base,
                   const DictRowIndex* older, std::size_t weight_column, BothChanged both, std::size_t& both_changed) {
  const bool has_base = base != nullptr && at.base != kNone;
  if (at.ours != kNone && at.theirs != kNone) {
    if (ours.same_lines(at.ours, theirs, at.theirs)) return Choice::Ours;
    // The side that still reads as the base did not touch the row: the other side's edit wins.
    if (has_base && theirs.same_lines(at.theirs, *base, at.base)) return Choice::Ours;
    if (has_base && ours.same_lines(at.ours, *base, at.base)) return Choice::Theirs;
    // A side still holding a value a version the other side descends from held is the older.
    if (older != nullptr && at.older != kNone) {
      if (theirs.same_lines(at.theirs, *older, at.older)) return Choice::Ours;
      if (ours.same_lines(at.ours, *older, at.older)) return Choice::Theirs;
    }
    ++both_changed;
    // Both edited the row: the higher weight is the entry typed more often; ours on a tie.
    if (both == BothChanged::Ours) return Choice::Ours;
    return row_weight(theirs.first_line(at.theirs), weight_column) > row_weight(ours.first_line(at.ours), weight_column)
               ? Choice::Theirs
               : Choice::Ours;
  }
  // A row missing on one side was deleted there. Untouched on the other side it goes; changed
  // there, the change outlives the deletion, unless a version the deleting side descends from
  // already held that value: the deletion then knew it and is the newer change.
  auto kept_against_removal = [&](const DictRowIndex& side, Group row) {
    if (!has_base) return true;  // new on this side: the other never had it
    if (side.same_lines(row, *base, at.base)) return false;
    if (older != nullptr && at.older != kNone && side.same_lines(row, *older, at.older)) return false;
    ++both_changed;
    return true;
  };
  if (at.ours != kNone) return kept_against_removal(ours, at.ours) ? Choice::Ours : Choice::Drop;
  if (at.theirs != kNone) return kept_against_removal(theirs, at.theirs) ? Choice::Theirs : Choice::Drop;
  return Choice::Drop;
}

// Appends lines joined by line feeds, the first after a line feed only when `text` already
// holds a line.
class LineWriter {
 public:
  explicit LineWriter(std::string& text) : text_(text) {}
  void add(std::string_view line) {
    if (!first_) text_ += '\n';
    text_.append(line);
    first_ = false;
  }
  bool empty() const { return first_; }

 private:
  std::string& text_;
  bool first_ = true;
};

}  // namespace

DictDocument split_dict_document(std::string_view text) {
  DictDocument doc;
  doc.ends_with_newline = text.ends_with('\n');
  if (doc.ends_with_newline) text.remove_suffix(1);
  // Counted first, so the line list is allocated once.
  std::size_t count = 1;
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) ++count;
  Lines lines;
  lines.reserve(count);
  for (std::size_t start = 0;;) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::size_t head_end = 0;  // lines in the head
  if (lines.size() >= 2 && is_head_open(lines[0])) {
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (merge_text::trim_end(lines[i]) == "...") {
        head_end = i + 1;
        break;
      }
    }
  }
  doc.header.assign(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(head_end));
  // The head is a few lines at the top: moving the body down beats copying it.
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(head_end));
  doc.body = std::move(lines);
  return doc;
}

DictRows index_dict_rows(const Lines& lines) {
  DictRows rows;
  rows.lines.reserve(lines.size());
  for (std::string_view line : lines) {
    DictRowKey key = dict_row_key(line, rows.owned);
    auto [it, inserted] = rows.lines.try_emplace(key);
    if (inserted) rows.order.push_back(key);
    it->second.push_back(line);
  }
  return rows;
}

std::int64_t row_weight(std::string_view line, std::size_t weight_column) {
  line = strip_carriage_returns(line);
  std::string_view field;
  std::size_t column = 0;
  for (std::size_t start = 0;; ++column) {
    std::size_t tab = line.find('\t', start);
    if (column == weight_column) {
      field = line.substr(start, tab == std::string_view::npos ? line.npos : tab - start);
      break;
    }
    if (tab == std::string_view::npos) return 0;
    start = tab + 1;
  }
  field = utils::trim_unicode_whitespace(field);
  if (field.starts_with('+')) {
    field.remove_prefix(1);
    if (field.starts_with('-') || field.starts_with('+')) return 0;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (field.empty() || ec != std::errc() || end != field.data() + field.size()) return 0;
  return value;
}

std::size_t dict_weight_column(const Lines& header) {
  for (std::string_view line : header) {
    std::string_view trimmed = utils::trim_unicode_whitespace(line);
    if (!trimmed.starts_with("columns:")) continue;
    std::string_view list = utils::trim_unicode_whitespace(trimmed.substr(8));
    while (list.starts_with('[')) list.remove_prefix(1);
    while (list.ends_with(']')) list.remove_suffix(1);
    std::size_t index = 0;
    for (std::size_t start = 0;; ++index) {
      std::size_t comma = list.find(',', start);
      std::string_view item = list.substr(start, comma == std::string_view::npos ? list.npos : comma - start);
      if (utils::trim_unicode_whitespace(item) == "weight") return index;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return 2;
  }
  return 2;
}

MergeResult merge_dictionaries(std::optional<std::string_view> base, std::string_view ours, std::string_view theirs,
                               BothChanged both, std::optional<std::string_view> older) {
  DictDocument o = split_dict_document(ours);
  DictDocument t = split_dict_document(theirs);
  std::optional<DictDocument> b;
  if (base) b = split_dict_document(*base);
  std::optional<DictDocument> known_older;
  if (older) known_older = split_dict_document(*older);

  MergeResult result;
  const Lines* head = &o.header;
  bool head_conflict = false;
  // The head holds the dictionary's settings: it is taken whole from one side, never mixed.
  if (!b) {
    head_conflict = o.header != t.header;
  } else {
    if (o.header == b->header) head = &t.header;
    head_conflict = o.header != t.header && o.header != b->header && t.header != b->header;
  }
  if (head_conflict)
    result.conflicts.push_back({std::string(kDictHeadItem), join_lines(o.header), join_lines(t.header)});

  std::size_t weight_column = dict_weight_column(o.header);
  const DictRowIndex ours_rows(o.body);
  const DictRowIndex theirs_rows(t.body);
  std::optional<DictRowIndex> base_rows;
  if (b) base_rows.emplace(b->body);
  const DictRowIndex* base_index = base_rows ? &*base_rows : nullptr;
  std::optional<DictRowIndex> older_rows;
  if (known_older) older_rows.emplace(known_older->body);
  const DictRowIndex* older_index = older_rows ? &*older_rows : nullptr;

  // The merged text is about as long as the longer side.
  result.text.reserve(std::max(ours.size(), theirs.size()) + 1);
  LineWriter head_writer(result.text);
  for (std::string_view line : *head) head_writer.add(line);
  // The body's first line follows the head's last after one line feed.
  LineWriter body_writer(result.text);
  bool body_started = false;
  auto visit = [&](const RowSides& at) {
    Choice choice =
        choose_rows(at, ours_rows, theirs_rows, base_index, older_index, weight_column, both, result.both_changed);
    if (choice == Choice::Drop) return;
    if (!body_started && !head_writer.empty()) result.text += '\n';
    body_started = true;
    if (choice == Choice::Ours) ours_rows.for_each_line(at.ours, [&](std::string_view l) { body_writer.add(l); });
    if (choice == Choice::Theirs) theirs_rows.for_each_line(at.theirs, [&](std::string_view l) { body_writer.add(l); });
  };
  auto base_group = [&](const DictRowKey& key) { return base_index ? base_index->find(key) : kNone; };
  auto older_group = [&](const DictRowKey& key) { return older_index ? older_index->find(key) : kNone; };
  // The lookups of a group's key are asked for a few groups ahead of the walk, so that a
  // lookup seldom waits for its table slot to load.
  constexpr Group kAhead = 8;
  // Our rows in our order, then the rows only theirs has: the local file changes least.
  for (Group group = 0; group < ours_rows.groups(); ++group) {
    if (group + kAhead < ours_rows.groups()) {
      const DictRowKey ahead = ours_rows.key(group + kAhead);
      theirs_rows.prefetch(ahead);
      if (base_index) base_index->prefetch(ahead);
    }
    const DictRowKey& key = ours_rows.key(group);
    visit(RowSides{group, theirs_rows.find(key), base_group(key), older_group(key)});
  }
  for (Group group = 0; group < theirs_rows.groups(); ++group) {
    if (group + kAhead < theirs_rows.groups()) ours_rows.prefetch(theirs_rows.key(group + kAhead));
    const DictRowKey& key = theirs_rows.key(group);
    if (ours_rows.find(key) == kNone) visit(RowSides{kNone, group, base_group(key), older_group(key)});
  }
  if (o.ends_with_newline || t.ends_with_newline) result.text += '\n';
  return result;
}

}  // namespace drel::sync
