#pragma once
// The learning tables of a user folder: which exist, reading them, and the lenient loading a
// learning round uses (a damaged table is skipped with a warning, never fatal).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drel-sync/learn/learn_table.h"
#include "drel-utils/bytes.h"

namespace drel::sync {

struct LearnGroup {
  std::string name;  // "completion" or "{folder}/temp|freq|assoc"
  LearnKind kind;
  std::filesystem::path path;  // need not exist
  bool operator==(const LearnGroup&) const = default;
};

// The whole file; none when it does not exist; "读取 {} 失败: {}" for any other failure.
std::expected<std::optional<utils::Bytes>, std::string> read_file_if_exists(const std::filesystem::path& path);

// Three groups per plain sub-folder of "data" (learned on), plus "completion" (completion on),
// sorted by name. `through_link` is set when a sub-folder was reached through a link: whether
// it stays a folder is then not shown by "data" itself.
std::vector<LearnGroup> list_local_learn_tables(const std::filesystem::path& user_folder, bool learned, bool completion,
                                                bool* through_link = nullptr);

struct LoadedTable {
  LearnTable table;
  std::string text;  // the file as read; empty when it is missing
};

// None (skipped, with a warning appended) for a table that does not parse or holds nothing but
// bad lines; the error text only when the file exists and cannot be read.
std::expected<std::optional<LoadedTable>, std::string> load_table_lenient(std::string_view group, LearnKind kind,
                                                                          const std::filesystem::path& path,
                                                                          std::vector<std::string>& warnings);
// The two halves of it: the file's text (empty when it is missing), and the table it holds.
std::expected<std::string, std::string> read_table_text(const std::filesystem::path& path);
std::optional<LoadedTable> parse_table_lenient(std::string_view group, LearnKind kind, std::string text,
                                               std::vector<std::string>& warnings);
// parse_table_lenient without the rows: the same warnings, the same table with its rows left
// empty (a caller walks them from the text).
std::optional<LoadedTable> table_frame_lenient(std::string_view group, LearnKind kind, std::string text,
                                               std::vector<std::string>& warnings);
// The same told from a cursor just opened on the text (or its error), which has walked the text
// only as far as its first row.
bool table_cursor_lenient(std::string_view group, const LearnResult<TableRowCursor>& rows,
                          std::vector<std::string>& warnings);

// The "sync" entry of the group's table head; none for any problem.
std::optional<std::string> read_table_sync_mark(const std::filesystem::path& user_folder, std::string_view group);

}  // namespace drel::sync
