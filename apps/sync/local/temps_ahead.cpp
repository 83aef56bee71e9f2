/*
 * Worker threads claim writes in index order, make each temporary without holding the lock and
 * store it in its slot; `take` waits for a slot, empties it and moves the window on. One mutex
 * guards the slots and counters, and one condition variable serves both sides. The caller must
 * take in order, since `taken_` both limits the workers and tells the destructor where the
 * leftovers begin.
 */
#include "sync/local/temps_ahead.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "drel-platform/atomic_file.h"
#include "drel-platform/durable_file.h"
#include "drel-platform/named_thread.h"
#include "drel-platform/safe_fs.h"
#include "drel-utils/sha256.h"
#include "sync/local/relative_path.h"

namespace drel::sync_service {

// `ahead` is raised to at least 1; with 0 no worker could ever start and `take` would wait
// forever.
TempsAhead::TempsAhead(platform::FileSystem& fs, int root_fd, std::filesystem::path root,
                       const std::vector<sync::FileWrite>& writes, std::size_t threads, std::size_t ahead)
    : fs_(fs),
      root_fd_(root_fd),
      root_(std::move(root)),
      writes_(writes),
      ahead_(std::max<std::size_t>(ahead, 1)),
      made_(writes.size()) {
  for (std::size_t t = 0; t < threads; ++t) {
    auto thread = platform::start_named_thread("drel-temps", [this] { work(); });
    // Without a thread a write is made in its turn by `take`.
    if (!thread) break;
    threads_.push_back(std::move(*thread));
  }
}

TempsAhead::~TempsAhead() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // After the joins no other thread uses `made_`, so the loop below needs no lock.
  for (auto& thread : threads_) thread.join();
  for (std::size_t i = taken_; i < made_.size(); ++i) {
    if (made_[i] && !made_[i]->bytes_error && !made_[i]->in_turn && made_[i]->written)
      (void)fs_.unlink_at(made_[i]->dir.get(), made_[i]->temp, 0);
  }
}

void TempsAhead::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // With `ahead_` 4 and 2 taken, writes 2 to 5 may be claimed; write 6 waits for the next
    // `take`.
    changed_.wait(lock, [&] { return stopping_ || (next_ < made_.size() && next_ - taken_ < ahead_); });
    if (stopping_) return;
    const std::size_t i = next_++;
    lock.unlock();
    TempAhead one = make(i);
    lock.lock();
    made_[i] = std::move(one);
    changed_.notify_all();
  }
}

TempAhead TempsAhead::take(std::size_t i) {
  std::unique_lock lock(mutex_);
  // With no threads the caller makes the write itself, or the wait below would never end.
  if (threads_.empty() && next_ == i) {
    ++next_;
    lock.unlock();
    TempAhead one = make(i);
    lock.lock();
    made_[i] = std::move(one);
  }
  changed_.wait(lock, [&] { return made_[i].has_value(); });
  TempAhead one = std::move(*made_[i]);
  made_[i].reset();
  taken_ = i + 1;
  lock.unlock();
  changed_.notify_all();
  return one;
}

TempAhead TempsAhead::make(std::size_t i) {
  TempAhead one;
  auto bytes = sync::file_write_bytes(writes_[i]);
  if (!bytes) {
    one.bytes_error = bytes.error();
    return one;
  }
  one.hash = utils::sha256_hex(*bytes);
  const std::string& path = writes_[i].path;
  std::vector<std::string> folders = split_relative_path(path);
  const std::string name = std::move(folders.back());
  folders.pop_back();
  auto dir = platform::open_folder_below(fs_, root_fd_, folders, false);
  if (!dir) {
    one.in_turn = true;
    return one;
  }
  one.dir = std::move(*dir);
  const std::filesystem::path file = join_relative_path(root_, path);
  one.temp = platform::temp_path_beside(file, platform::kUserTempSuffix).filename().string();
  // A replaced file keeps its permission bits; a new one gets the default mode.
  std::optional<unsigned> perm_bits;
  if (auto st = fs_.stat_at(one.dir.get(), name, false); st && S_ISREG(st->st_mode)) {
    // Drops the file type: 0100644 becomes 0644.
    perm_bits = st->st_mode & 07777u;
  }
  one.written =
      platform::write_synced_at(fs_, one.dir.get(), one.temp, *bytes, platform::CreateMode::Exclusive, perm_bits);
  if (!one.written) (void)fs_.unlink_at(one.dir.get(), one.temp, 0);
  return one;
}

}  // namespace drel::sync_service
