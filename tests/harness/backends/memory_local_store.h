#pragma once
// A user folder held in memory, for engine tests: files by relative path, the excluded
// prefixes, blind paths the scan reports, and failures to inject. It counts the batches it
// applies so tests can check that a round writes at most once.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "drel-sync/engine/local_store.h"

namespace drel::test {

class MemoryLocalStore : public sync::LocalStore {
 public:
  Result<sync::ScanResult> scan_files() override;
  Result<std::optional<utils::Bytes>> read_file(std::string_view path) override;
  Result<void> apply_writes(const std::vector<sync::FileWrite>& writes) override;
  Result<void> apply_deletes(const std::vector<std::string>& paths) override;
  Result<void> apply_batch(const std::vector<sync::FileWrite>& writes, const std::vector<std::string>& executable,
                           const std::vector<std::string>& deletes, const std::function<void()>& taken) override;
  Result<sync::FileSize> file_size(std::string_view path) override;
  Result<bool> is_executable(std::string_view path) override;
  Result<void> mark_executable(const std::vector<std::string>& paths) override;
  sync::ExcludedPaths excluded_paths() const override;

  // Direct access for tests.
  void set(std::string path, std::string_view content);
  void remove(const std::string& path);
  std::optional<std::string> content(const std::string& path) const;
  std::map<std::string, std::string> files() const;
  void set_excluded(sync::ExcludedPaths excluded);
  void set_blind(std::vector<sync::BlindPath> blind);
  // Sizes reported for paths instead of their real length (to simulate huge files).
  void fake_size(std::string path, std::uint64_t size);
  // The next apply fails with this text (once), after writing its first `writes_first` files.
  void fail_next_apply(std::string text, std::size_t writes_first = 0);
  void clear_apply_failure();
  // The next apply takes its whole batch and says so, then fails with this text (once): a
  // service killed while the core hears of the batch.
  void fail_after_next_batch(std::string text);
  void fail_reads(std::string text);
  std::size_t applies() const;
  std::vector<std::string> reads() const;

 private:
  // The batch's writes and deletes, or the failure a test asked for.
  Result<void> write_batch(const std::vector<sync::FileWrite>& writes, const std::vector<std::string>& deletes);

  mutable std::mutex mutex_;
  std::map<std::string, utils::Bytes> files_;
  sync::ExcludedPaths excluded_;
  std::vector<sync::BlindPath> blind_;
  std::map<std::string, std::uint64_t> fake_sizes_;
  std::optional<std::string> apply_failure_;
  std::size_t writes_before_failure_ = 0;
  std::optional<std::string> failure_after_batch_;
  std::optional<std::string> read_failure_;
  std::size_t applies_ = 0;
  std::vector<std::string> reads_;
};

}  // namespace drel::test
