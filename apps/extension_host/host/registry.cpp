/*
 * Brings the extension records in line with the grants the core sends: ids no longer granted are
 * stopped and erased, new, tripped or invalid ones are loaded, and the rest are updated in place.
 * Loading only sets a start time, which the supervisor acts on later. Stopping moves the child out
 * of its record into the registry's stop list. Records and stops change under the registry lock,
 * while manifests are normally read before it is taken.
 */
#include "extension_host/host/registry.h"

#include <vector>

#include "drel-utils/fill.h"
#include "extension_host/host/host_log.h"
#include "extension_host/texts.h"

namespace drel::ext_host {

namespace {
constexpr std::string_view kLogName = "extension-{}.log";
}

std::string_view state_text(ExtensionState state) {
  switch (state) {
    case ExtensionState::Starting: return "starting";
    case ExtensionState::Running: return "running";
    case ExtensionState::Backoff: return "backoff";
    case ExtensionState::Tripped: return "tripped";
    case ExtensionState::Invalid: return "invalid";
  }
  return "invalid";
}

ManifestResult read_granted_manifest(const HostState& host, const std::string& id) {
  // The id becomes a folder name below, so it is checked before it is joined to the path.
  if (!is_valid_extension_id(id)) return std::unexpected(utils::fill(host_text::kGrantedIdInvalid, id));
  return load_extension_manifest(host.args.extensions_dir / id);
}

ExtensionRecord load_extension(HostState& host, const std::string& id, CapabilitySet grant, JsonMap options,
                               ManifestResult manifest) {
  ExtensionRecord record;
  record.grant = grant;
  record.options = std::move(options);
  if (!manifest) {
    host_log(utils::fill(host_text::kExtensionInvalid, id, manifest.error()));
    record.state = ExtensionState::Invalid;
    record.error = std::move(manifest.error());
    return record;
  }
  SupervisedProcess process;
  process.factory = CommandFactory{manifest->exe, id, manifest->args, manifest->folder};
  if (host.args.log_dir) process.log_path = *host.args.log_dir / utils::fill(kLogName, id);
  process.job = host.job;
  // Due at once: the supervisor's next pass may start it, unless an earlier process of this id is
  // still stopping.
  process.next_start = host.clock.now_steady();
  record.process = std::move(process);
  record.manifest = std::move(*manifest);
  record.state = ExtensionState::Starting;
  return record;
}

void stop_process(Registry& registry, const std::string& id, SupervisedProcess& process) {
  process.autostart = false;
  process.next_start.reset();
  process.crash_window.reset();
  if (!process.child) return;
  platform::ChildProcess child = std::move(*process.child);
  // A moved-from optional still holds a value, so without the reset the supervisor would go on
  // watching a child the record no longer owns.
  process.child.reset();
  registry.stops.push_back(PendingStop{id, supervise::spawn_stop_thread(std::move(child))});
}

namespace {

// A tripped or invalid record is loaded afresh by the next config.
bool needs_reload(const ExtensionRecord& record) {
  return record.state == ExtensionState::Tripped || record.state == ExtensionState::Invalid;
}

// New options for a running record: sent at once when the extension has said hello,
// otherwise they go out with its welcome sequence.
void update_options(ExtensionRecord& record) {
  if (!record.io) return;
  static const std::vector<OptionSpec> kNone;
  JsonMap resolved = resolve_option_values(record.manifest ? record.manifest->option : kNone, record.options);
  ExtensionIo& io = *record.io;
  // Held until after the push, so the comparison, the stored options and the queued message stay
  // in step. handshake_mutex is taken inside it; code that nests the two the other way round could
  // deadlock.
  std::lock_guard lock(io.options_mutex);
  if (resolved == io.options) return;
  io.options = resolved;
  bool said_hello;
  {
    std::lock_guard handshake(io.handshake_mutex);
    said_hello = io.hello;
  }
  if (said_hello) io.queue.push(Options{std::move(resolved)}, true);
}

}  // namespace

void reconcile_config(HostState& host, const Config& config) {
  std::map<std::string, std::pair<CapabilitySet, JsonMap>> granted;
  // An id listed twice keeps its last grant and options.
  for (const ExtensionGrant& grant : config.extensions)
    granted.insert_or_assign(grant.id, std::pair{capability_set(grant.granted), grant.options});

  // The manifests of the ids that will be loaded are read before the registry is locked, so
  // the file system never holds up the supervisor. Only this thread adds or replaces
  // records; one that trips meanwhile reads its manifest under the lock below.
  std::map<std::string, ManifestResult> manifests;
  {
    std::lock_guard lock(host.registry_mutex);
    for (const auto& [id, grant] : granted) {
      auto it = host.registry.records.find(id);
      if (it == host.registry.records.end() || needs_reload(it->second)) manifests.emplace(id, ManifestResult{});
    }
  }
  // Overwrites the empty placeholders, which manifest_of would otherwise hand out as successfully
  // read manifests.
  for (auto& [id, manifest] : manifests) manifest = read_granted_manifest(host, id);
  // Moves the stored result out, so it can be asked only once per id.
  auto manifest_of = [&](const std::string& id) {
    auto found = manifests.find(id);
    return found != manifests.end() ? std::move(found->second) : read_granted_manifest(host, id);
  };

  std::lock_guard lock(host.registry_mutex);
  Registry& registry = host.registry;
  for (auto it = registry.records.begin(); it != registry.records.end();) {
    if (granted.contains(it->first)) {
      ++it;
      continue;
    }
    host_log(utils::fill(host_text::kExtensionDisabled, it->first));
    ExtensionRecord& record = it->second;
    if (record.io) record.io->queue.close();
    // The child has to leave the record before the erase destroys it.
    if (record.process) stop_process(registry, it->first, *record.process);
    it = registry.records.erase(it);
  }
  for (auto& [id, grant] : granted) {
    auto& [bits, options] = grant;
    auto it = registry.records.find(id);
    if (it == registry.records.end()) {
      registry.records.emplace(id, load_extension(host, id, bits, std::move(options), manifest_of(id)));
      continue;
    }
    ExtensionRecord& record = it->second;
    if (needs_reload(record)) {
      // Neither holds a running child; a tripped one may still have a stop in progress.
      if (record.process) stop_process(registry, id, *record.process);
      // The fresh record also drops the old error and sets restarts back to 0.
      record = load_extension(host, id, bits, std::move(options), manifest_of(id));
      continue;
    }
    record.grant = bits;
    record.options = std::move(options);
    // The relay loads this atomic for each event without the registry lock, so a running extension
    // gets its new grant without a restart.
    if (record.io) record.io->grant.store(bits);
    update_options(record);
  }
  host.publish_relay_targets();
}

void close_all_extensions(Registry& registry) {
  for (auto& [id, record] : registry.records) {
    if (record.io) {
      record.io->queue.close();
      record.io.reset();
    }
    // The record stays in the map, but with autostart off a later supervisor pass does not start
    // it again.
    if (record.process) stop_process(registry, id, *record.process);
  }
}

}  // namespace drel::ext_host
