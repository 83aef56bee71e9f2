#pragma once
// The stores the scenario tests run on: memory, a temporary folder, and (when the test
// servers are available) the loopback WebDAV and S3 servers.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "drel-sync/net/storage_backend.h"

namespace drel::test {

struct StoreKind {
  std::string name;
  // A fresh, empty store; nullptr (with a reason in `skip`) when it cannot run here.
  std::function<std::unique_ptr<sync::StorageBackend>(std::string& skip)> open;
};

std::vector<StoreKind> scenario_stores();

}  // namespace drel::test
