#pragma once
// The runner's usage cache: storing a finished accounting (or its failure), folding the
// vendor account's figures in, and starting the usage task. Main thread only.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "drel-sync/net/storage_backend.h"
#include "sync/events/runner_event.h"
#include "sync/local/usage_cache.h"

namespace drel::sync_service {

struct Runner;

// A report replaces the cache and "usage.json" and clears the error; a failure is logged,
// remembered, and holds off automatic accounting for an hour.
void store_usage_cache(Runner& runner, std::string library, std::expected<Usage, std::string> result, std::int64_t now);

// Keeps the vendor account's usage for the configured library: its numbers in the usage
// cache (rewriting "usage.json" only when they changed) and the account status.
void update_provider_usage(Runner& runner, const std::optional<std::string>& library, const sync::AccountUsage& account,
                           std::int64_t now);

// The cached report when it belongs to the configured library and key.
const Usage* current_usage(const Runner& runner);

// Starts "sync-usage" for the configured library; its one result comes back as UsageDone.
// False (and the error) when no job can be made.
std::expected<void, std::string> start_usage_task(Runner& runner);

// The usage task's one result.
void on_usage_done(Runner& runner, const UsageDone& done);

}  // namespace drel::sync_service
