#pragma once
// The flushed temporaries of a batch's writes, made ahead of their turn by a few threads so
// that their flushes overlap; the batch still takes them one by one in its own order and puts
// each in place with its rename. A write whose folder does not exist yet is left for its turn,
// where the folder is created in order, as every other change of the batch is made.
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "drel-platform/file_system.h"
#include "drel-platform/unique_fd.h"
#include "drel-sync/engine/local_store.h"
#include "drel-utils/bytes.h"

namespace drel::sync_service {

// One write as its turn finds it.
struct TempAhead {
  std::optional<std::string> bytes_error;  // the content could not be had (the user text)
  std::string hash;                        // content hash of the bytes
  // Its folder could not be opened as it stands: the whole write is made in its turn.
  bool in_turn = false;
  platform::UniqueFd dir;             // the folder, opened without following links
  std::string temp;                   // the flushed temporary in `dir`
  platform::SysResult<void> written;  // making it; on failure it is already removed
};

class TempsAhead {
 public:
  // `root_fd` and `writes` stay as they are while this lives. At most `threads` threads and
  // `ahead` writes made and not yet taken; the bytes of a write are held only while it is made.
  TempsAhead(platform::FileSystem& fs, int root_fd, std::filesystem::path root,
             const std::vector<sync::FileWrite>& writes, std::size_t threads, std::size_t ahead);
  // Waits for the threads and removes every temporary not taken.
  ~TempsAhead();
  TempsAhead(const TempsAhead&) = delete;
  TempsAhead& operator=(const TempsAhead&) = delete;

  // Write `i`, once made; taken in order, each once. Its temporary is the caller's from then on.
  TempAhead take(std::size_t i);

 private:
  void work();
  TempAhead make(std::size_t i);

  platform::FileSystem& fs_;
  int root_fd_;
  std::filesystem::path root_;
  const std::vector<sync::FileWrite>& writes_;
  std::size_t ahead_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<TempAhead>> made_;
  std::size_t next_ = 0;   // the next write to make
  std::size_t taken_ = 0;  // writes taken so far
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace drel::sync_service
