#include "drel-sync/merge/dict_merge.h"

#include <charconv>

#include "drel-sync/merge/white_space.h"
#include "drel-utils/text.h"

namespace drel::sync {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

using Lines = std::vector<std::string_view>;

std::string_view strip_carriage_returns(std::string_view line) {
  while (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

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

const Lines* find_lines(const DictRows& rows, const DictRowKey& key) {
  auto it = rows.lines.find(key);
  return it == rows.lines.end() ? nullptr : &it->second;
}

// Picks the line list for one row key, or none when the key is dropped.
const Lines* choose_rows(const Lines* ours, const Lines* theirs, const Lines* base, std::size_t weight_column,
                         BothChanged both) {
  if (ours && theirs) {
    if (*ours == *theirs) return ours;
    // The side that still reads as the base did not touch the row: the other side's edit wins.
    if (base && *theirs == *base) return ours;
    if (base && *ours == *base) return theirs;
    // Both edited the row: the higher weight is the entry typed more often; ours on a tie.
    if (both == BothChanged::Ours) return ours;
    return row_weight(theirs->front(), weight_column) > row_weight(ours->front(), weight_column) ? theirs : ours;
  }
  // A row missing on one side and untouched on the other was deleted there.
  if (ours) return base && *ours == *base ? nullptr : ours;
  if (theirs) return base && *theirs == *base ? nullptr : theirs;
  return nullptr;
}

}  // namespace

DictDocument split_dict_document(std::string_view text) {
  DictDocument doc;
  doc.ends_with_newline = text.ends_with('\n');
  if (doc.ends_with_newline) text.remove_suffix(1);
  Lines lines;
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
  doc.body.assign(lines.begin() + static_cast<std::ptrdiff_t>(head_end), lines.end());
  return doc;
}

// True when the text may hold Unicode white space: an ASCII space or control character, or
// the lead byte of one of the non-ASCII white-space characters.
bool may_hold_white_space(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0xC2 || byte == 0xE1 || byte == 0xE2 || byte == 0xE3) return true;
  }
  return false;
}

DictRows index_dict_rows(const Lines& lines) {
  DictRows rows;
  rows.lines.reserve(lines.size());
  for (std::string_view line : lines) {
    std::string_view content = strip_carriage_returns(line);
    std::string_view trimmed = utils::trim_unicode_whitespace(content);
    DictRowKey key(true, content);
    std::size_t tab = content.find('\t');
    if (!trimmed.empty() && !trimmed.starts_with('#') && tab != std::string_view::npos) {
      std::string_view text = content.substr(0, tab);
      std::string_view rest = content.substr(tab + 1);
      std::string_view raw_code = rest.substr(0, rest.find('\t'));
      std::string_view code = utils::trim_unicode_whitespace(raw_code);
      if (!may_hold_white_space(text) && code.data() == raw_code.data()) {
        key = DictRowKey(false, content.substr(0, tab + 1 + code.size()));  // already in normal form
      } else {
        std::string normal = merge_text::remove_white_space(text);
        normal += '\t';
        normal.append(code);
        key = DictRowKey(false, rows.owned.emplace_back(std::move(normal)));
      }
    }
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
                               BothChanged both) {
  DictDocument o = split_dict_document(ours);
  DictDocument t = split_dict_document(theirs);
  std::optional<DictDocument> b;
  if (base) b = split_dict_document(*base);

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
  DictRows ours_rows = index_dict_rows(o.body);
  DictRows theirs_rows = index_dict_rows(t.body);
  DictRows base_rows;
  if (b) base_rows = index_dict_rows(b->body);

  Lines body;
  auto visit = [&](const DictRowKey& key) {
    const Lines* chosen = choose_rows(find_lines(ours_rows, key), find_lines(theirs_rows, key),
                                      b ? find_lines(base_rows, key) : nullptr, weight_column, both);
    if (chosen) body.insert(body.end(), chosen->begin(), chosen->end());
  };
  // Our rows in our order, then the rows only theirs has: the local file changes least.
  for (const DictRowKey& key : ours_rows.order) visit(key);
  for (const DictRowKey& key : theirs_rows.order) {
    if (!ours_rows.lines.contains(key)) visit(key);
  }

  result.text = join_lines(*head);
  if (!body.empty()) {
    if (!result.text.empty()) result.text += '\n';
    result.text += join_lines(body);
  }
  if (o.ends_with_newline || t.ends_with_newline) result.text += '\n';
  return result;
}

}  // namespace drel::sync
