/*
 * Maps each learning kind to its names, columns and table file, and gives rows an identity that
 * does not depend on white space in temp and freq keys. A group name is first checked and turned
 * into a kind and a relative path, which is then joined to the user's "data" folder. Row keys take
 * a quick route when their bytes show that nothing can be dropped, and otherwise go through a
 * copy, one code point at a time. The functions keep no state, so they can be called in any order.
 */
#include "drel-sync/learn/learn_kind.h"

#include <algorithm>

#include "drel-utils/path_segments.h"
#include "drel-utils/text.h"

namespace drel::sync {
namespace {

constexpr std::array<std::string_view, 5> kTempColumns = {"code", "text", "weight", "count", "created_at"};
constexpr std::array<std::string_view, 4> kFreqColumns = {"code", "text", "count", "last_used"};
constexpr std::array<std::string_view, 4> kAssocColumns = {"context", "text", "count", "last_used"};
constexpr std::array<std::string_view, 4> kCompletionColumns = {"kind", "text", "count", "last_used"};
// What remains of the default columns once key, text and count are taken out. In a temp table
// "weight" stands before "count", yet it comes first among the extras.
constexpr std::array<std::string_view, 2> kTempExtras = {"weight", "created_at"};
constexpr std::array<std::string_view, 1> kLastUsedExtra = {"last_used"};

// Appends the UTF-8 code point starting at text[i] unless it is white space; returns its length.
std::size_t copy_unless_space(std::string_view text, std::size_t i, std::string& out) {
  const auto lead = static_cast<unsigned char>(text[i]);
  // The lead byte tells the length: 0xE3 shifted right by four is 0xE, so three bytes. A byte that
  // cannot start a sequence counts as one, so the caller's loop always moves on.
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text is taken as a single byte, which keeps the loop
  // below from reading past the end.
  if (i + length > text.size()) length = 1;
  char32_t c = lead;
  if (length > 1) {
    // The mask keeps the payload bits of the lead byte. For E3 80 80 it is 0x7F >> 3 = 0x0F, which
    // leaves 3; two shifts by six bits then give 0x3000, a white-space character that is dropped.
    c = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  }
  if (!utils::is_unicode_whitespace(c)) out.append(text.substr(i, length));
  return length;
}

}  // namespace

std::string_view learn_kind_name(LearnKind kind) {
  switch (kind) {
    case LearnKind::Temp: return "temp";
    case LearnKind::Freq: return "freq";
    case LearnKind::Assoc: return "assoc";
    // Completion leaves the switch for the return below, so every path returns a name. With no
    // default label, a compiler can warn when a new kind is not handled here.
    case LearnKind::Completion: break;
  }
  return "completion";
}

std::optional<LearnKind> learn_kind_from_name(std::string_view name) {
  for (LearnKind kind : kAllLearnKinds) {
    // Compares with the names given out above, so both directions stay in step. The match is
    // exact, and an unknown name gives nullopt.
    if (learn_kind_name(kind) == name) return kind;
  }
  return std::nullopt;
}

std::string_view learn_table_file_name(LearnKind kind) {
  switch (kind) {
    case LearnKind::Temp: return "temp.dict.yaml";
    case LearnKind::Freq: return "freq.table.yaml";
    case LearnKind::Assoc: return "assoc.table.yaml";
    case LearnKind::Completion: break;
  }
  return "completion.table.yaml";
}

std::string_view key_column(LearnKind kind) {
  switch (kind) {
    case LearnKind::Temp:
    case LearnKind::Freq: return "code";
    case LearnKind::Assoc: return "context";
    case LearnKind::Completion: break;
  }
  return "kind";
}

std::span<const std::string_view> default_table_columns(LearnKind kind) {
  switch (kind) {
    case LearnKind::Temp: return kTempColumns;
    case LearnKind::Freq: return kFreqColumns;
    case LearnKind::Assoc: return kAssocColumns;
    case LearnKind::Completion: break;
  }
  return kCompletionColumns;
}

std::span<const std::string_view> extra_columns(LearnKind kind) {
  return kind == LearnKind::Temp ? std::span<const std::string_view>(kTempExtras)
                                 : std::span<const std::string_view>(kLastUsedExtra);
}

RowKey normalize_row_key(LearnKind kind, std::string_view key, std::string_view text) {
  // For freq, "ni hao" and "nihao" become one row, while for assoc they stay two. The text is
  // never changed.
  if (kind == LearnKind::Assoc || kind == LearnKind::Completion) return {std::string(key), std::string(text)};
  std::string normalised;
  normalised.reserve(key.size());
  for (std::size_t i = 0; i < key.size();) i += copy_unless_space(key, i, normalised);
  return {std::move(normalised), std::string(text)};
}

// Gives the same result as normalize_row_key but reuses the strings in `row`. Neither view may
// point into `row.first`, which is overwritten before the views are fully read.
void normalize_row_key_into(LearnKind kind, std::string_view key, std::string_view text, RowKey& row) {
  if (key_plainly_normal(kind, key)) {
    row.first.assign(key);
  } else {
    row.first.clear();
    for (std::size_t i = 0; i < key.size();) i += copy_unless_space(key, i, row.first);
  }
  row.second.assign(text);
}

bool key_plainly_normal(LearnKind kind, std::string_view key) {
  // False only means "not certain": "你" is refused here although normalising leaves it alone.
  // Non-ASCII bytes fail whether char is signed (below ' ') or unsigned (above 0x7F). An empty key
  // passes.
  return kind == LearnKind::Assoc || kind == LearnKind::Completion ||
         std::ranges::all_of(key, [](char c) { return c > ' ' && c < 0x7F; });
}

// Turns "pinyin/freq" into the kind Freq and "pinyin/freq.table.yaml". "completion" is the one
// group without a folder; any other name without a slash gives nullopt.
std::optional<GroupTable> group_table_file(std::string_view group) {
  if (group == "completion") {
    return GroupTable{LearnKind::Completion, std::string(learn_table_file_name(LearnKind::Completion))};
  }
  const std::size_t slash = group.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view folder = group.substr(0, slash);
  // Everything after the first slash, so a deeper name such as "a/b/freq" leaves "b/freq", which
  // matches no kind and is refused.
  std::string_view rest = group.substr(slash + 1);
  // Group names also come from stored state: a folder that is no plain name would put the
  // table outside the "data" folder.
  if (folder.empty() || folder == "." || folder == ".." || folder.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  // Completion is left out because its table belongs to no folder, so "pinyin/completion" gives
  // nullopt.
  for (LearnKind kind : {LearnKind::Temp, LearnKind::Freq, LearnKind::Assoc}) {
    if (rest == learn_kind_name(kind)) {
      return GroupTable{kind, std::string(folder) + "/" + std::string(learn_table_file_name(kind))};
    }
  }
  return std::nullopt;
}

// Does not check `relative` itself; the refusal of folders such as ".." happens in
// group_table_file, so paths should come from there.
std::filesystem::path table_file_path(const std::filesystem::path& user_folder, std::string_view relative) {
  return utils::join_relative_path(user_folder / "data", relative);
}

}  // namespace drel::sync
