#pragma once
// The apply record of a simulated device, in memory. Like the file beside the real sync
// state it outlives a state the service never saved; a write can be made to fail, which is
// how a test stops the service just before the batch or just after it.
#include <cstddef>
#include <optional>
#include <string>

#include "drel-sync/engine/apply_journal.h"

namespace drel::test {

class MemoryApplyJournal final : public sync::ApplyJournal {
 public:
  std::expected<std::optional<sync::ApplyRecord>, std::string> read() override;
  std::expected<void, std::string> write(const sync::ApplyRecord& record) override;
  std::expected<void, std::string> note_began(std::uint64_t gen) override;
  std::optional<std::uint64_t> began() override { return began_; }

  // The write after the next `writes_first` ones fails with this text (once). Notes of a batch
  // begun are no writes of the record.
  void fail_write(std::string text, std::size_t writes_first = 0);
  // The next note of a batch begun fails with this text: the service stops just before its batch.
  void fail_began(std::string text);
  void clear_failure();
  const std::optional<sync::ApplyRecord>& record() const { return record_; }

 private:
  std::optional<sync::ApplyRecord> record_;
  std::optional<std::uint64_t> began_;
  std::optional<std::string> failure_;
  std::optional<std::string> began_failure_;
  std::size_t writes_before_failure_ = 0;
};

}  // namespace drel::test
