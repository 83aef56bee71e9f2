#include "drel-sync/learn/table_files.h"

#include <algorithm>
#include <system_error>

#include "drel-platform/whole_file.h"
#include "drel-sync/learn/texts.h"
#include "drel-utils/fill.h"
#include "drel-utils/text.h"

namespace drel::sync {
namespace {

// Names of "data" sub-folders that hold no learning tables or could not be a folder on every
// system the library syncs with.
bool is_table_folder_name(std::string_view name) {
  if (name.empty() || name == "charsets" || name == "stats") return false;
  if (name.front() == ' ' || name.front() == '.' || name.back() == ' ' || name.back() == '.') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
    if (std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

std::expected<std::optional<utils::Bytes>, std::string> read_file_if_exists(const std::filesystem::path& path) {
  auto read = platform::read_whole_file(path);
  if (!read)
    return std::unexpected(utils::fill(learn_text::kReadFailed, utils::display_path(path), read.error().text()));
  return std::move(*read);
}

std::vector<LearnGroup> list_local_learn_tables(const std::filesystem::path& user_folder, bool learned, bool completion,
                                                bool* through_link) {
  std::vector<LearnGroup> groups;
  if (learned) {
    std::error_code error;
    std::filesystem::directory_iterator it(user_folder / "data", error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
      std::string name = utils::to_valid_utf8(it->path().filename().string());
      if (!is_table_folder_name(name)) continue;
      std::error_code type_error;
      if (through_link && (it->is_symlink(type_error) || type_error)) *through_link = true;
      if (!std::filesystem::is_directory(it->path(), type_error)) continue;
      for (LearnKind kind : {LearnKind::Temp, LearnKind::Freq, LearnKind::Assoc}) {
        groups.push_back(
            {name + "/" + std::string(learn_kind_name(kind)), kind, it->path() / learn_table_file_name(kind)});
      }
    }
  }
  if (completion) {
    groups.push_back({"completion", LearnKind::Completion,
                      table_file_path(user_folder, learn_table_file_name(LearnKind::Completion))});
  }
  std::sort(groups.begin(), groups.end(), [](const LearnGroup& a, const LearnGroup& b) { return a.name < b.name; });
  return groups;
}

std::expected<std::string, std::string> read_table_text(const std::filesystem::path& path) {
  // Read into the text itself: a large table is neither copied from its bytes nor held twice.
  std::string text;
  auto read = platform::read_whole_text(path, text);
  if (!read)
    return std::unexpected(utils::fill(learn_text::kReadFailed, utils::display_path(path), read.error().text()));
  return text;
}

std::optional<LoadedTable> parse_table_lenient(std::string_view group, LearnKind kind, std::string text,
                                               std::vector<std::string>& warnings) {
  auto table = parse_learn_table(kind, text);
  if (!table) {
    warnings.push_back(utils::fill(learn_text::kTableUnparsable, group, log_text(table.error())));
    return std::nullopt;
  }
  if (table->rows.empty() && table->bad_lines > 0) {
    warnings.push_back(utils::fill(learn_text::kTableAllBad, group));
    return std::nullopt;
  }
  return LoadedTable{std::move(*table), std::move(text)};
}

std::optional<LoadedTable> table_frame_lenient(std::string_view group, LearnKind kind, std::string text,
                                               std::vector<std::string>& warnings) {
  auto frame = parse_learn_table_frame(kind, text);
  if (!frame) {
    warnings.push_back(utils::fill(learn_text::kTableUnparsable, group, log_text(frame.error())));
    return std::nullopt;
  }
  if (frame->row_lines == 0 && frame->table.bad_lines > 0) {
    warnings.push_back(utils::fill(learn_text::kTableAllBad, group));
    return std::nullopt;
  }
  return LoadedTable{std::move(frame->table), std::move(text)};
}

bool table_cursor_lenient(std::string_view group, const LearnResult<TableRowCursor>& rows,
                          std::vector<std::string>& warnings) {
  if (!rows) {
    warnings.push_back(utils::fill(learn_text::kTableUnparsable, group, log_text(rows.error())));
    return false;
  }
  // Without a first row the cursor has passed over every line.
  if (rows->done() && rows->bad_lines() > 0) {
    warnings.push_back(utils::fill(learn_text::kTableAllBad, group));
    return false;
  }
  return true;
}

std::expected<std::optional<LoadedTable>, std::string> load_table_lenient(std::string_view group, LearnKind kind,
                                                                          const std::filesystem::path& path,
                                                                          std::vector<std::string>& warnings) {
  auto text = read_table_text(path);
  if (!text) return std::unexpected(text.error());
  return parse_table_lenient(group, kind, std::move(*text), warnings);
}

std::optional<std::string> read_table_sync_mark(const std::filesystem::path& user_folder, std::string_view group) {
  auto table = group_table_file(group);
  if (!table) return std::nullopt;
  auto bytes = read_file_if_exists(table_file_path(user_folder, table->relative_path));
  if (!bytes || !*bytes) return std::nullopt;
  return table_sync_mark(utils::as_text(**bytes));
}

}  // namespace drel::sync
