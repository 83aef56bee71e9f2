#pragma once
// The seam through which the runner builds a storage backend from the settings and one
// secret (password, secret access key or access token). Rounds, tests, commands and the
// usage task share one factory, read only.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "drel-sync-ipc/settings.h"
#include "drel-sync/net/storage_backend.h"

namespace drel::sync_service {

// The backend, or the user text of why it cannot be built.
using BackendOrText = std::expected<std::unique_ptr<sync::StorageBackend>, std::string>;
using BackendFactory = std::function<BackendOrText(const ipc::SyncSettings& settings, const std::string& secret)>;

}  // namespace drel::sync_service
