#pragma once
// Builds the configured StorageBackend from the settings and the stored secret. Every place
// that opens the store goes through it; each call builds a new backend its caller owns.
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "drel-sync-ipc/settings.h"
#include "drel-sync/net/http_agent.h"
#include "drel-sync/net/storage_backend.h"

namespace drel::sync {

// The backend, or the user text of why it cannot be built.
using BackendOrText = std::expected<std::unique_ptr<StorageBackend>, std::string>;

struct BackendBuildOptions {
  // Stops every request at once when set (the owner's cancel flag); may be null.
  std::shared_ptr<const std::atomic<bool>> cancel;
  HttpLimits limits;
  EnvLookup env = process_environment();
};

// `secret` is the WebDAV password, the S3 secret access key or the vendor access token.
BackendOrText make_backend(const ipc::SyncSettings& settings, std::string_view secret,
                           std::string_view service_base_url, const BackendBuildOptions& options = {});

// A shareable factory bound to the vendor service's base URL (and the process's cancel flag),
// in the shape the runner keeps.
std::function<BackendOrText(const ipc::SyncSettings&, const std::string&)> bind_backend_factory(
    std::string service_base_url, std::shared_ptr<const std::atomic<bool>> cancel = nullptr);

// The settings' refusal of credentials in the URL's authority ("user:pass@"), and only that one.
std::optional<std::string> check_endpoint_url(std::string_view url, std::string_view label);

}  // namespace drel::sync
