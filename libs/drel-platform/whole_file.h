#pragma once
// Reading a file whole (records, keys, caches), or a piece at a time.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drel-platform/file_system.h"
#include "drel-platform/unique_fd.h"
#include "drel-utils/bytes.h"

namespace drel::platform {

// The file's bytes; none when it does not exist. `open_flags` are added to O_RDONLY (such
// as O_NOFOLLOW). A folder is a failure (EISDIR), not a file.
SysResult<std::optional<utils::Bytes>> read_whole_file(const std::filesystem::path& path, int open_flags = 0,
                                                       FileSystem& files = system_file_system());

// The file's bytes read straight into `text`, which they replace: a large file is neither copied
// from pieces nor held twice. False (and `text` empty) when the file does not exist.
SysResult<bool> read_whole_text(const std::filesystem::path& path, std::string& text, int open_flags = 0,
                                FileSystem& files = system_file_system());

// Hands the file's bytes to `take` a piece at a time, in order, until the file ends or `take`
// returns false: a large file whose beginning tells enough is never held whole. False when the
// file does not exist.
SysResult<bool> read_file_pieces(const std::filesystem::path& path, int open_flags, FileSystem& files,
                                 const std::function<bool(utils::ByteView)>& take);

// The same from an open descriptor, from where it stands.
SysResult<void> read_fd_pieces(int fd, const std::function<bool(utils::ByteView)>& take);

// Reads what is left of an open descriptor.
SysResult<utils::Bytes> read_rest(int fd);

// A file read a piece at a time as its reader asks for the next one (a parser that pulls its
// text): a large file is never held whole.
class FilePieces {
 public:
  // None when the file does not exist. `open_flags` as read_whole_file takes them.
  static SysResult<std::optional<FilePieces>> open(const std::filesystem::path& path, int open_flags = 0,
                                                   FileSystem& files = system_file_system());
  // The next piece, valid until the next call; empty at the end of the file or once a read failed.
  std::string_view next();
  // Reads on to the end and gives the first failure: a reader that stopped early (a text it
  // refused) still learns of a failure further on, which counts before what it found.
  SysResult<void> finish();

 private:
  explicit FilePieces(UniqueFd fd) : fd_(std::move(fd)), buffer_(kPieceSize) {}
  static constexpr std::size_t kPieceSize = std::size_t{1} << 16;

  UniqueFd fd_;
  std::vector<char> buffer_;
  std::optional<SysError> failed_;
};

}  // namespace drel::platform
