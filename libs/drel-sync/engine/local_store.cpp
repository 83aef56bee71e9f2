/*
 * Loads the content of a pending write from memory or its spill file, and gives stores a default
 * scan that sizes, reads and hashes through their own file_size and read_file.
 */
#include "drel-sync/engine/local_store.h"

#include <fcntl.h>

#include <cerrno>

#include "drel-platform/whole_file.h"
#include "drel-sync/engine/round_texts.h"
#include "drel-utils/fill.h"
#include "drel-utils/sha256.h"

namespace drel::sync {

std::expected<utils::Bytes, std::string> file_write_bytes(const FileWrite& write) {
  if (write.spilled.empty()) return write.bytes;
  auto read = platform::read_whole_file(write.spilled, O_NOFOLLOW);
  auto failed = [&](const std::string& why) {
    return std::unexpected(utils::fill(round_text::kHeldFileUnreadable, write.spilled.string(), why));
  };
  if (!read) return failed(read.error().text());
  // The read worked but found no file: an error here, since empty bytes would pass for real
  // content.
  if (!*read) return failed(platform::SysError{ENOENT}.text());
  return std::move(**read);
}

LocalStore::Result<ScannedFile> LocalStore::scan_file(std::string_view path, std::uint64_t largest) {
  auto size = file_size(path);
  if (!size) return std::unexpected(size.error());
  // Checked before reading so an oversized file is never loaded; with `largest` 100, 100 bytes
  // pass and 101 do not.
  if (size->is_file && size->size > largest) return ScannedFile{ScannedFile::Kind::TooLarge, {}};
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  // The default kind is Gone, which folders and links also get.
  if (!*bytes) return ScannedFile{};
  // It may have grown since it was sized.
  if ((*bytes)->size() > largest) return ScannedFile{ScannedFile::Kind::TooLarge, {}};
  return ScannedFile{ScannedFile::Kind::Hashed, ContentHash::of(**bytes)};
}

}  // namespace drel::sync
