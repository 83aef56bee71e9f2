#pragma once
// The three kinds of file the soak writes into a user folder, read and written the way the
// user's tools would: TOML files of string keys, dictionaries of rows ("text<TAB>code<TAB>
// weight" below a YAML head) and plain notes holding one value. Every value the soak writes
// is unique, so a value names itself wherever it shows up: a key's value, a row's text and
// weight, a note's content.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drel::soak {

enum class FileKind { Toml, Dict, Note };

FileKind kind_of(std::string_view path);

// One item of a file (a key, a row, the note itself) and the value it holds.
struct Item {
  std::string key;    // the key's name, the row's text, "" for a note
  std::string value;  // the key's text, the row's weight, the note's text
};

struct FileText {
  FileKind kind = FileKind::Note;
  std::string head;  // a dictionary's head, "---" to "..." included
  std::vector<Item> items;
  std::vector<std::string> strange;  // lines that are none of the above
};

FileText parse_file(FileKind kind, std::string_view text);
std::string render_file(const FileText& file);

// The name a value goes by in the soak's records: unique over the whole run.
std::string value_id(FileKind kind, const Item& item);

// A new dictionary's head for the file at `path`.
std::string dict_head(std::string_view path);

// Whether a path in a user folder is a conflict copy, and if so the file it was copied from.
std::optional<std::string> copy_original(std::string_view path);

}  // namespace drel::soak
