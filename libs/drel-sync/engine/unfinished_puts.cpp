/*
 * Keeps a set of content hashes in one file as lines of text. Writing replaces the file whole, and
 * reading takes either the complete set or an error, never the part that parsed.
 */
#include "drel-sync/engine/unfinished_puts.h"

#include <fcntl.h>

#include "drel-platform/atomic_file.h"
#include "drel-platform/whole_file.h"

namespace drel::sync {
namespace {

constexpr std::string_view kNoteUnreadable = "未完成上传的记录已损坏";

}  // namespace

std::string noted_puts_to_text(const NotedPuts& hashes) {
  std::string text;
  for (const ContentHash& hash : hashes) {
    hash.append_text(text);
    text += '\n';
  }
  return text;
}

std::optional<NotedPuts> noted_puts_from_text(std::string_view text) {
  NotedPuts hashes;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // An empty line or a last line without its newline rejects the whole text, so a note cut in
    // mid-line is not read as a shorter one.
    if (end == 0 || end == std::string_view::npos) return std::nullopt;
    hashes.insert(ContentHash::from_text(text.substr(0, end)));
    text.remove_prefix(end + 1);
  }
  return hashes;
}

std::expected<NotedPuts, std::string> FileUnfinishedPuts::read() {
  // With O_NOFOLLOW a symbolic link at the path is not followed.
  auto bytes = platform::read_whole_file(path_, O_NOFOLLOW, fs_);
  if (!bytes) return std::unexpected(bytes.error().text());
  if (!*bytes) return NotedPuts{};
  auto hashes = noted_puts_from_text(utils::as_text(**bytes));
  if (!hashes) return std::unexpected(std::string(kNoteUnreadable));
  return std::move(*hashes);
}

std::expected<void, std::string> FileUnfinishedPuts::write(const NotedPuts& hashes) {
  return platform::write_file_atomic(path_, utils::as_bytes(noted_puts_to_text(hashes)), fs_);
}

}  // namespace drel::sync
