#pragma once
// Keeping the registry in step with the core's grants, and the records' process parts.
#include <expected>
#include <optional>
#include <string>

#include "extension_host/host/host_state.h"

namespace drel::ext_host {

using ManifestResult = std::expected<ExtensionManifest, std::string>;

// Reads and checks the manifest of a granted id; touches no shared state.
ManifestResult read_granted_manifest(const HostState& host, const std::string& id);

// A fresh record for a granted id: "starting" with its manifest, or "invalid" with the
// reason (which is logged).
ExtensionRecord load_extension(HostState& host, const std::string& id, CapabilitySet grant, JsonMap options,
                               ManifestResult manifest);

// Stops, loads and updates records for a "config" (the registry lock is taken inside).
void reconcile_config(HostState& host, const Config& config);

// Switches a process part off for good and hands a running child to a stop thread,
// remembered in the registry. Call with the registry lock held.
void stop_process(Registry& registry, const std::string& id, SupervisedProcess& process);

// Closes every queue and stops every process; call with the registry lock held.
void close_all_extensions(Registry& registry);

}  // namespace drel::ext_host
