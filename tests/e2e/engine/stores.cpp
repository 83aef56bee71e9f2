#include "stores.h"

#include <atomic>
#include <filesystem>
#include <unistd.h>

#include "backends/folder_backend.h"
#include "backends/memory_backend.h"

namespace drel::test {
namespace {

// A folder store that removes its folder when the test is done with it.
class TempFolderBackend : public FolderBackend {
 public:
  explicit TempFolderBackend(std::filesystem::path root) : FolderBackend(root) {}
  ~TempFolderBackend() override {
    std::error_code ignored;
    std::filesystem::remove_all(root(), ignored);
  }
};

std::unique_ptr<sync::StorageBackend> temp_folder_store() {
  static std::atomic<int> counter{0};
  auto root = std::filesystem::temp_directory_path() /
              ("drel-engine-store-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(root);
  return std::make_unique<TempFolderBackend>(root);
}

}  // namespace

std::vector<StoreKind> scenario_stores() {
  return {
      {"memory", [](std::string&) { return std::make_unique<MemoryBackend>(); }},
      {"folder", [](std::string&) { return temp_folder_store(); }},
  };
}

}  // namespace drel::test
