#include "backends/memory_apply_journal.h"

namespace drel::test {

std::expected<std::optional<sync::ApplyRecord>, std::string> MemoryApplyJournal::read() { return record_; }

std::expected<void, std::string> MemoryApplyJournal::write(const sync::ApplyRecord& record) {
  if (failure_) {
    if (writes_before_failure_ == 0) {
      std::string text = std::move(*failure_);
      failure_.reset();
      return std::unexpected(std::move(text));
    }
    --writes_before_failure_;
  }
  record_ = record;
  return {};
}

void MemoryApplyJournal::fail_write(std::string text, std::size_t writes_first) {
  failure_ = std::move(text);
  writes_before_failure_ = writes_first;
}

void MemoryApplyJournal::clear_failure() { failure_.reset(); }

}  // namespace drel::test
