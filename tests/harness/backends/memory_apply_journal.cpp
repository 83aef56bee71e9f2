/*
 * Keeps the last apply record and the last generation noted as begun, each with its own one-shot
 * failure set by a test. A failing call leaves the stored value as it was.
 */
#include "backends/memory_apply_journal.h"

namespace drel::test {

std::expected<std::optional<sync::ApplyRecord>, std::string> MemoryApplyJournal::read() { return record_; }

std::expected<void, std::string> MemoryApplyJournal::write(const sync::ApplyRecord& record) {
  // With fail_write(text, 1) the first write is stored and takes the count to 0, the second fails
  // and clears the failure, and the third is stored again.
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

std::expected<void, std::string> MemoryApplyJournal::note_began(std::uint64_t gen) {
  if (began_failure_) {
    std::string text = std::move(*began_failure_);
    began_failure_.reset();
    return std::unexpected(std::move(text));
  }
  began_ = gen;
  return {};
}

void MemoryApplyJournal::fail_began(std::string text) { began_failure_ = std::move(text); }

void MemoryApplyJournal::clear_failure() {
  failure_.reset();
  began_failure_.reset();
}

}  // namespace drel::test
