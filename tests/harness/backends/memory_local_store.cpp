/*
 * Holds a folder as a map from path to bytes and serves scans, reads and batches from it, with
 * failures that a test arms beforehand. A batch goes through write_batch, which changes the map or
 * returns the armed failure; after a success apply_batch reports it as taken, then raises the
 * failure meant for that moment. One mutex guards the map and the injected settings, and the test
 * accessors hand out copies, so one thread can inspect the folder while another uses it.
 */
#include "backends/memory_local_store.h"

#include "drel-sync/keys/file_categories.h"
#include "drel-sync/keys/store_keys.h"

namespace drel::test {

sync::LocalStore::Result<sync::ScanResult> MemoryLocalStore::scan_files() {
  std::lock_guard lock(mutex_);
  sync::ScanResult result;
  std::vector<std::string> paths;
  for (const auto& [path, bytes] : files_) {
    if (sync::is_syncable(path) && !excluded_.covers(path)) paths.push_back(path);
  }
  result.paths = sync::ScannedPaths(std::move(paths));
  result.blind = blind_;
  return result;
}

sync::LocalStore::Result<std::optional<utils::Bytes>> MemoryLocalStore::read_file(std::string_view path) {
  std::lock_guard lock(mutex_);
  if (read_failure_) return std::unexpected(*read_failure_);
  // Recorded after the failure check and before the lookup: an injected failure leaves no entry,
  // while a read of an absent path does.
  reads_.emplace_back(path);
  auto it = files_.find(std::string(path));
  if (it == files_.end()) return std::optional<utils::Bytes>{};
  return std::optional<utils::Bytes>{it->second};
}

sync::LocalStore::Result<void> MemoryLocalStore::apply_writes(const std::vector<sync::FileWrite>& writes) {
  return apply_changes(writes, {}, {});
}

sync::LocalStore::Result<void> MemoryLocalStore::apply_deletes(const std::vector<std::string>& paths) {
  return apply_changes({}, {}, paths);
}

sync::LocalStore::Result<void> MemoryLocalStore::apply_batch(const std::vector<sync::FileWrite>& writes,
                                                             const std::vector<std::string>&,
                                                             const std::vector<std::string>& deletes,
                                                             const std::function<void()>& taken) {
  // A failed batch returns before `taken` is called and leaves failure_after_batch_ armed for a
  // later one.
  if (auto written = write_batch(writes, deletes); !written) return written;
  // Called with mutex_ free, since write_batch has released it: the mutex is not recursive, so a
  // callback that looks into this store would otherwise deadlock.
  if (taken) taken();
  std::lock_guard lock(mutex_);
  if (!failure_after_batch_) return {};
  std::string text = std::move(*failure_after_batch_);
  // Moving the text out leaves the optional engaged; the reset is what makes the failure happen
  // once.
  failure_after_batch_.reset();
  return std::unexpected(text);
}

sync::LocalStore::Result<void> MemoryLocalStore::write_batch(const std::vector<sync::FileWrite>& writes,
                                                             const std::vector<std::string>& deletes) {
  std::lock_guard lock(mutex_);
  // Counted per call, before the failure check, so failed and empty batches count too.
  ++applies_;
  if (apply_failure_) {
    std::string text = std::move(*apply_failure_);
    apply_failure_.reset();
    // The cap keeps the index inside the batch: with writes_before_failure_ at 2, a batch of five
    // files stores two and a batch of one stores one. Deletes are not reached on this path.
    for (std::size_t i = 0; i < std::min(writes_before_failure_, writes.size()); ++i) {
      auto bytes = sync::file_write_bytes(writes[i]);
      if (!bytes) return std::unexpected(bytes.error());
      files_[writes[i].path] = std::move(*bytes);
    }
    return std::unexpected(text);
  }
  for (const sync::FileWrite& write : writes) {
    auto bytes = sync::file_write_bytes(write);
    if (!bytes) return std::unexpected(bytes.error());
    files_[write.path] = std::move(*bytes);
  }
  // Deletes come after the writes, so a path in both lists ends up absent.
  for (const std::string& path : deletes) files_.erase(path);
  return {};
}

sync::LocalStore::Result<sync::FileSize> MemoryLocalStore::file_size(std::string_view path) {
  std::lock_guard lock(mutex_);
  auto it = files_.find(std::string(path));
  if (it == files_.end()) return sync::FileSize{false, 0};
  // Looked up only for a file that exists: a fake size for an absent path has no effect until the
  // file is set, and read_file still returns the real bytes.
  auto fake = fake_sizes_.find(it->first);
  return sync::FileSize{true, fake != fake_sizes_.end() ? fake->second : it->second.size()};
}

sync::LocalStore::Result<bool> MemoryLocalStore::is_executable(std::string_view) { return false; }
sync::LocalStore::Result<void> MemoryLocalStore::mark_executable(const std::vector<std::string>&) { return {}; }

sync::ExcludedPaths MemoryLocalStore::excluded_paths() const {
  std::lock_guard lock(mutex_);
  return excluded_;
}

void MemoryLocalStore::set(std::string path, std::string_view content) {
  std::lock_guard lock(mutex_);
  files_[std::move(path)] = utils::to_bytes(content);
}

void MemoryLocalStore::remove(const std::string& path) {
  std::lock_guard lock(mutex_);
  files_.erase(path);
}

std::optional<std::string> MemoryLocalStore::content(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return std::string(utils::as_text(it->second));
}

std::map<std::string, std::string> MemoryLocalStore::files() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::string> out;
  for (const auto& [path, bytes] : files_) out[path] = std::string(utils::as_text(bytes));
  return out;
}

void MemoryLocalStore::set_excluded(sync::ExcludedPaths excluded) {
  std::lock_guard lock(mutex_);
  excluded_ = std::move(excluded);
}

void MemoryLocalStore::set_blind(std::vector<sync::BlindPath> blind) {
  std::lock_guard lock(mutex_);
  blind_ = std::move(blind);
}

void MemoryLocalStore::fake_size(std::string path, std::uint64_t size) {
  std::lock_guard lock(mutex_);
  fake_sizes_[std::move(path)] = size;
}

void MemoryLocalStore::fail_next_apply(std::string text, std::size_t writes_first) {
  std::lock_guard lock(mutex_);
  apply_failure_ = std::move(text);
  writes_before_failure_ = writes_first;
}

void MemoryLocalStore::clear_apply_failure() {
  std::lock_guard lock(mutex_);
  apply_failure_.reset();
  failure_after_batch_.reset();
}

void MemoryLocalStore::fail_after_next_batch(std::string text) {
  std::lock_guard lock(mutex_);
  failure_after_batch_ = std::move(text);
}

// Unlike the apply failures this one is not used up: each later read_file returns it.
void MemoryLocalStore::fail_reads(std::string text) {
  std::lock_guard lock(mutex_);
  read_failure_ = std::move(text);
}

std::size_t MemoryLocalStore::applies() const {
  std::lock_guard lock(mutex_);
  return applies_;
}

std::vector<std::string> MemoryLocalStore::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

}  // namespace drel::test
