/*
 * Turns the text of notes, TOML files and dictionaries into key and value items and back, so
 * contents can be compared by item and not by byte. The kind taken from the path decides how
 * parse_file() reads a text and how render_file() writes it. Lines that do not fit the kind are
 * gathered in `strange` instead of being dropped silently. Conflict copies are recognised by name
 * alone.
 */
#include "soak_files.h"

#include "drel-sync/engine/conflict_names.h"

namespace drel::soak {
namespace {

// The views point into `text`, which must outlive them. A final newline adds no empty line:
// "a\nb\n" gives two lines, the same as "a\nb".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // The last line may lack a newline. For "ab", end is 2 and end + 1 would pass the end of the
    // view, which remove_prefix does not allow.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

// `key = "value"` or `key = 'value'`, as this soak and a TOML writer put them.
std::optional<Item> toml_line(std::string_view line) {
  // Splits at the first '=', so a value may contain more of them: `a = "x=y"` gives key a and
  // value x=y.
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view key = trimmed(line.substr(0, eq));
  std::string_view value = trimmed(line.substr(eq + 1));
  if (key.size() >= 2 && (key.front() == '"' || key.front() == '\'') && key.back() == key.front()) {
    key = key.substr(1, key.size() - 2);
  }
  // With fewer than two characters, a single quote mark would count as both the opening and the
  // closing one.
  if (key.empty() || value.size() < 2) return std::nullopt;
  if ((value.front() != '"' && value.front() != '\'') || value.back() != value.front()) return std::nullopt;
  return Item{std::string(key), std::string(value.substr(1, value.size() - 2))};
}

// Takes the text before the first tab and what follows the second, and drops the code between
// them: "wort", "cwor", "5" becomes wort with value 5.
std::optional<Item> dict_row(std::string_view line) {
  auto first = line.find('\t');
  if (first == std::string_view::npos) return std::nullopt;
  auto second = line.find('\t', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return Item{std::string(line.substr(0, first)), std::string(line.substr(second + 1))};
}

}  // namespace

// A plain .yaml file, such as a theme, is a Note and is handled as one whole value.
FileKind kind_of(std::string_view path) {
  if (path.ends_with(".dict.yaml")) return FileKind::Dict;
  if (path.ends_with(".toml")) return FileKind::Toml;
  return FileKind::Note;
}

FileText parse_file(FileKind kind, std::string_view text) {
  FileText file;
  file.kind = kind;
  if (kind == FileKind::Note) {
    std::string_view value = trimmed(text);
    if (!value.empty()) file.items.push_back(Item{"", std::string(value)});
    return file;
  }
  // TOML has no head, so its items start at the first line. A dictionary's lines go to `head` up
  // to and including the "..." line.
  bool in_body = kind == FileKind::Toml;
  for (std::string_view line : lines_of(text)) {
    if (!in_body) {
      file.head.append(line).append("\n");
      in_body = line == "...";
      continue;
    }
    if (trimmed(line).empty() || trimmed(line).starts_with("#")) continue;
    auto item = kind == FileKind::Toml ? toml_line(line) : dict_row(line);
    if (item) {
      file.items.push_back(std::move(*item));
    } else {
      file.strange.emplace_back(line);
    }
  }
  // Without the "..." line every row ended up in `head`. This entry keeps such a file from passing
  // for a dictionary with no rows.
  if (!in_body) file.strange.push_back("(a dictionary without the end of its head)");
  return file;
}

// Writes only the items and, for a dictionary, its head. Comments, blank lines and `strange` lines
// of a parsed file do not come back.
std::string render_file(const FileText& file) {
  std::string out;
  switch (file.kind) {
    case FileKind::Note:
      for (const auto& item : file.items) out += item.value + "\n";
      break;
    case FileKind::Toml:
      for (const auto& item : file.items) out += item.key + " = \"" + item.value + "\"\n";
      break;
    case FileKind::Dict:
      out = file.head;
      // The code is made from the text, so a row keeps its identity on every device.
      for (const auto& item : file.items) out += item.key + "\tc" + item.key.substr(0, 3) + "\t" + item.value + "\n";
      break;
  }
  return out;
}

// Different dictionary rows can share a value, so the key is added there: wort with 5 becomes
// "wort=5".
std::string value_id(FileKind kind, const Item& item) {
  return kind == FileKind::Dict ? item.key + "=" + item.value : item.value;
}

// The name stops at the first dot, so "dicts/my.dict.yaml" gives my. The closing "..." line is
// what parse_file() needs to find the rows.
std::string dict_head(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  name = name.substr(0, name.find('.'));
  return "---\nname: " + std::string(name) + "\nversion: \"1\"\nsort: by_weight\n...\n";
}

std::optional<std::string> copy_original(std::string_view path) {
  if (path.find(sync::kConflictMarker) == std::string_view::npos) return std::nullopt;
  // A name that has the marker but yields no original still counts as a copy and is returned as
  // its own original, so folder() does not list it among the synced files.
  auto original = sync::conflict_original_name(path);
  return original ? *original : std::string(path);
}

}  // namespace drel::soak
