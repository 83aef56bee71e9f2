/*
 * Builds the roster by listing the device folders and reading their records in parallel batches,
 * then picks a group's display name from the result. Up to eight reads run at once on the same
 * backend, which must therefore accept concurrent requests.
 */
#include "drel-sync/devices/roster.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "drel-sync/keys/store_keys.h"

namespace drel::sync {

SyncResult<Roster> fetch_device_list(StorageBackend& backend, const SecretKey& record_key) {
  std::string prefix = devices_prefix();
  auto listed = backend.list(prefix);
  if (!listed) return std::unexpected(SyncError::from(listed.error()));
  std::vector<std::string> ids = child_names_under(*listed, prefix);
  // Sorting comes first because std::unique drops only neighbouring duplicates.
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  Roster roster;
  roster.reserve(ids.size());
  // All slots exist before any thread starts, so the vector never reallocates under a worker's
  // reference. The empty error is a placeholder until the read replaces it.
  for (std::string& id : ids) roster.push_back({std::move(id), std::unexpected(SyncError::local(std::string()))});
  // Each worker owns one slot; the whole batch is joined before the next one starts.
  for (std::size_t begin = 0; begin < roster.size(); begin += kRosterReadBatch) {
    std::size_t end = std::min(roster.size(), begin + kRosterReadBatch);
    std::vector<std::jthread> workers;
    workers.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      auto read = [&backend, &record_key, &entry = roster[i]] {
        entry.info = read_device_info(backend, record_key, entry.id);
      };
      try {
        // The thread gets its own copy of read, so the handler can still call the original.
        workers.emplace_back(read);
      } catch (const std::system_error&) {
        read();  // no thread to be had: read this record on the caller's thread
      }
    }
  }
  return roster;
}

std::optional<std::string> latest_group_name(const Roster& roster, std::string_view group) {
  const RosterEntry* best = nullptr;
  for (const RosterEntry& entry : roster) {
    if (!entry.info || entry.info->group != group) continue;
    // Stamps 5, 7 and 7 from "a", "c" and "b" pick "b": the later stamp wins, then the smaller id.
    if (best == nullptr || entry.info->group_name_at > best->info->group_name_at ||
        (entry.info->group_name_at == best->info->group_name_at && entry.id < best->id)) {
      best = &entry;
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->info->group_name;
}

}  // namespace drel::sync
