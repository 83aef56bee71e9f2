#pragma once
// The note of unfinished puts of a simulated device, in memory. Like the file beside the real
// sync state it outlives a state the service never saved; its writes can be made to fail.
#include <optional>
#include <string>

#include "drel-sync/engine/unfinished_puts.h"

namespace drel::test {

class MemoryUnfinishedPuts final : public sync::UnfinishedPuts {
 public:
  std::expected<sync::NotedPuts, std::string> read() override { return noted_; }
  std::expected<void, std::string> write(const sync::NotedPuts& hashes) override {
    if (failure_) return std::unexpected(*failure_);
    noted_ = hashes;
    return {};
  }

  // Every write fails with this text until cleared.
  void fail_writes(std::optional<std::string> text) { failure_ = std::move(text); }
  const sync::NotedPuts& noted() const { return noted_; }

 private:
  sync::NotedPuts noted_;
  std::optional<std::string> failure_;
};

}  // namespace drel::test
