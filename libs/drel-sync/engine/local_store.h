#pragma once
// The sync engine's view of the user folder. The engine never touches the disk itself: it
// lists, reads and sizes files and hands all of a round's writes and deletes to one batch
// through this interface. Paths are relative, "/"-separated, without a leading "/".
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drel-sync/content_hash.h"
#include "drel-sync/engine/scanned_paths.h"
#include "drel-sync/errors/local_error.h"
#include "drel-sync/keys/excluded_paths.h"
#include "drel-utils/bytes.h"

namespace drel::sync {

// A part of the user folder the listing could not see into. Files below it are unknown this
// time, so a round must neither delete nor publish deletions for them.
struct BlindPath {
  enum class Kind {
    Unreadable,  // a folder that could not be opened or read to the end
    Link,        // a file or folder entry that is a link, never followed
  };
  std::string path;  // relative; "" is the user folder itself
  Kind kind = Kind::Unreadable;

  friend bool operator==(const BlindPath&, const BlindPath&) = default;
};

struct ScanResult {
  ScannedPaths paths;            // syncable, not excluded, ascending by bytes
  std::vector<BlindPath> blind;  // in listing order
};

struct FileSize {
  bool is_file = false;  // an existing regular file (not a folder, not a link)
  std::uint64_t size = 0;

  friend bool operator==(const FileSize&, const FileSize&) = default;
};

// What the round's scan learns of one listed file.
struct ScannedFile {
  enum class Kind { Gone, TooLarge, Hashed } kind = Kind::Gone;
  ContentHash hash;  // the content hash when Hashed

  friend bool operator==(const ScannedFile&, const ScannedFile&) = default;
};

struct FileWrite {
  std::string path;
  utils::Bytes bytes;
  // When set, the content is in this temporary file instead of `bytes` (a round that holds
  // much spills what it downloaded); read it with file_write_bytes, one write at a time.
  std::filesystem::path spilled = {};
};

// The content of a write: its bytes, or those of its temporary file. Errors are user texts.
std::expected<utils::Bytes, std::string> file_write_bytes(const FileWrite& write);

// Every operation gives its result or a LocalError: a user text (finished Chinese sentence),
// of the retry-later kind when an early retry is meant; a cancelled apply gives "同步已取消".
class LocalStore {
 public:
  template <class T>
  using Result = LocalResult<T>;

  virtual ~LocalStore() = default;

  // Restores set-aside extension files, then lists the folder (dot-names and links skipped),
  // keeping syncable paths under no excluded prefix. The paths are read while the store lives,
  // before it is scanned again or told the scan is finished.
  virtual Result<ScanResult> scan_files() = 0;
  // The bytes, or none when no file is there (a folder or a link counts as none). Records what
  // it read, so the apply can refuse files that changed since.
  virtual Result<std::optional<utils::Bytes>> read_file(std::string_view path) = 0;
  // A listed file for the scan: its content hash, or that it holds more than `largest` bytes or
  // is gone. Records what it read like read_file. This one sizes and reads the file; a store
  // may answer for unchanged files from what it remembers.
  virtual Result<ScannedFile> scan_file(std::string_view path, std::uint64_t largest);
  // The scan has asked for every file it needs (a store may keep what it learnt).
  virtual void scan_finished() {}
  virtual Result<void> apply_writes(const std::vector<FileWrite>& writes) = 0;
  virtual Result<void> apply_deletes(const std::vector<std::string>& paths) = 0;
  // One batch: writes in order, then deletes in order. `taken`, when set, is called once the
  // folder holds the whole batch, before anyone is told of it: what follows (the core's edit
  // sessions and reloads) can take long, and a death there must not leave the batch unknown.
  // Once it was called the batch counts as applied, whatever the result.
  virtual Result<void> apply_batch(const std::vector<FileWrite>& writes, const std::vector<std::string>& executable,
                                   const std::vector<std::string>& deletes, const std::function<void()>& taken) = 0;
  Result<void> apply_changes(const std::vector<FileWrite>& writes, const std::vector<std::string>& executable,
                             const std::vector<std::string>& deletes) {
    return apply_batch(writes, executable, deletes, {});
  }
  virtual Result<FileSize> file_size(std::string_view path) = 0;
  virtual Result<bool> is_executable(std::string_view path) = 0;
  virtual Result<void> mark_executable(const std::vector<std::string>& paths) = 0;
  // The paths the engine must leave alone.
  virtual ExcludedPaths excluded_paths() const = 0;
};

}  // namespace drel::sync
