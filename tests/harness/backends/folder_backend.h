#pragma once
// A storage backend kept in a folder, for tests and benchmarks: each key is a file below
// the root ("a/b" is root/a/b), modification times are the files' own. Writes go through
// a temporary sibling and a rename, so a reader never sees half an object. Keys that could
// leave the root are refused.
#include <filesystem>

#include "drel-sync/net/storage_backend.h"

namespace drel::test {

class FolderBackend : public sync::StorageBackend {
 public:
  explicit FolderBackend(std::filesystem::path root);

  sync::StorageResult<std::vector<sync::ObjectEntry>> list(std::string_view prefix) override;
  sync::StorageResult<std::optional<utils::Bytes>> get(std::string_view key) override;
  sync::StorageResult<void> put(std::string_view key, utils::ByteView bytes) override;
  sync::StorageResult<void> remove(std::string_view key) override;
  sync::StorageResult<std::optional<sync::ObjectEntry>> stat(std::string_view key) override;
  sync::StorageResult<void> probe() override;

  const std::filesystem::path& root() const { return root_; }

 private:
  sync::StorageResult<std::filesystem::path> path_of(std::string_view key) const;

  std::filesystem::path root_;
};

}  // namespace drel::test
