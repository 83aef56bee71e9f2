#pragma once
// The folder of a simulated device's kept merge bases, in memory. Like the real folder beside
// the sync state it outlives a state the service never saved; its files can be damaged or
// removed, and its writes made to fail.
#include <map>
#include <optional>
#include <string>

#include "drel-sync/engine/base_cache.h"

namespace drel::test {

class MemoryBaseCacheFolder final : public sync::BaseCacheFolder {
 public:
  std::expected<std::optional<utils::Bytes>, std::string> read(const std::string& name) override;
  std::expected<void, std::string> write(const std::string& name, utils::ByteView bytes) override;
  std::expected<void, std::string> remove(const std::string& name) override;

  std::map<std::string, utils::Bytes>& files() { return files_; }
  // Every write fails with this text until cleared.
  void fail_writes(std::optional<std::string> text) { failure_ = std::move(text); }

 private:
  std::map<std::string, utils::Bytes> files_;
  std::optional<std::string> failure_;
};

}  // namespace drel::test
