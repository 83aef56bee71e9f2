/*
 * Does the follow-up work of a round against the store: raising the format level, exchanging
 * learning data, deleting the objects of former ids, writing the device record and measuring
 * usage. The functions share one OptionalParts: they read keys and settings from its job and leave
 * results in `result` or as a return value, while the list of retired ids is rewritten in the
 * job's state. A failure ends only the step it happens in, so the caller can go on with the next.
 */
#include "sync/round/optional_parts.h"

#include <algorithm>

#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/devices/device_folder.h"
#include "drel-sync/devices/roster.h"
#include "drel-sync/errors/sync_error.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/learn/lane.h"
#include "drel-sync/manifest.h"
#include "drel-sync/remote/header.h"
#include "drel-sync/remote/meta.h"
#include "drel-utils/fill.h"
#include "drel-utils/log.h"
#include "sync/identity/device_record.h"
#include "sync/round/texts.h"
#include "sync/round/usage_task.h"

namespace drel::sync_service {
namespace {

template <class... Args>
void log(std::string_view pattern, Args&&... args) {
  utils::log_sync(utils::fill(pattern, std::forward<Args>(args)...));
}

// Reading the roster and writing the own record both go through this subkey, so the two sides must
// not drift apart.
sync::SecretKey record_key(const RoundJob& job) {
  return sync::derive_subkey(job.key, sync::SubkeyPurpose::DeviceRecord);
}

}  // namespace

// Asks first and raises last: a failed roster or lane query ends the check, since a missing answer
// could hide a device that would be shut out. With own id pc-a, a roster of pc-a and an outdated
// pc-b, and lanes pc-a, pc-b and pc-c, the result is FormatHeldBack with pc-b and pc-c.
FormatLevelOutcome check_format_level(OptionalParts& parts) {
  auto meta = sync::read_meta(parts.backend);
  if (!meta) return FormatCheckFailed{user_text(meta.error())};
  if (meta->read_level >= sync::kOwnFormatLevel && meta->write_level >= sync::kOwnFormatLevel) return FormatCurrent{};

  const std::string& own = parts.job.state.device;
  auto roster = sync::fetch_device_list(parts.backend, record_key(parts.job));
  if (!roster) return FormatCheckFailed{user_text(roster.error())};
  auto lanes = sync::list_learn_lanes(parts.backend);
  if (!lanes) return FormatCheckFailed{user_text(lanes.error())};

  // Devices that could not follow a raised level: old or unreadable records, and lanes of
  // devices that never wrote a record (so nothing says what they can read).
  std::set<std::string> held;
  std::set<std::string> with_record;
  for (const sync::RosterEntry& entry : *roster) {
    // Entered before the checks below, so a device with an unreadable record still counts as
    // having one and is judged here, not among the lanes.
    with_record.insert(entry.id);
    if (entry.id == own) continue;
    if (!entry.info || entry.info->level < sync::kOwnFormatLevel) held.insert(entry.id);
  }
  for (const std::string& lane : *lanes) {
    if (lane != own && !with_record.contains(lane)) held.insert(lane);
  }
  if (!held.empty()) return FormatHeldBack{{held.begin(), held.end()}};

  // The store has its own say first: the vendor's service knows devices of the account that
  // never wrote a record here, and refuses the raise while one of them is outdated.
  auto store_verdict = parts.backend.raise_format_level(sync::kOwnFormatLevel, sync::kOwnFormatLevel);
  if (!store_verdict) return FormatCheckFailed{user_text(sync::SyncError::from(store_verdict.error()))};
  if (*store_verdict) return FormatRefused{std::move(**store_verdict)};

  auto raised = sync::raise_format_levels(parts.backend, parts.job.key);
  if (!raised) return FormatCheckFailed{user_text(raised.error())};
  if (!*raised) return FormatCurrent{};
  return FormatRaised{sync::kOwnFormatLevel};
}

// Relies on an earlier prepare of the same learning_steps that gave Prepared. Success is noted
// before the roster is fetched, so a failed roster query leaves only removed_devices untouched.
// With own id pc-a, lanes pc-b and pc-c, and a roster of pc-a and pc-b, the removed device is
// pc-c.
void run_learning_round(OptionalParts& parts) {
  RoundJob& job = parts.job;
  const sync::SecretKey files_key = sync::derive_subkey(job.key, sync::SubkeyPurpose::Files);
  auto report = job.learning_steps->run_round(parts.backend, *job.learning, files_key);
  if (!report) {
    parts.result.learning = LearnFailed{report.error()};
    return;
  }
  parts.result.learning = LearnSucceeded{};
  for (const std::string& warning : report->warnings) log(round_text::kLearningWarning, warning);

  auto roster = sync::fetch_device_list(parts.backend, record_key(job));
  if (!roster) {
    log(round_text::kRemovedDeviceQueryFailed, user_text(roster.error()));
    return;
  }
  std::set<std::string> listed;
  for (const sync::RosterEntry& entry : *roster) listed.insert(entry.id);
  std::vector<std::string> removed;
  for (const std::string& peer : report->lanes) {
    if (peer != job.state.device && !listed.contains(peer)) removed.push_back(peer);
  }
  parts.result.removed_devices = std::move(removed);
}

// True comes only from a failed list, get or delete, which a later round can try again. An id
// found in use by another installation gives false: it is forgotten and its objects stay.
bool delete_retired_id(sync::StorageBackend& backend, const sync::SecretKey& files_key, std::string_view own_device,
                       const RetiredId& retired) {
  // This device goes by that id again, so deleting would take away its current objects.
  if (retired.id == own_device) return false;
  auto failed = [&](const sync::SyncError& error) {
    log(round_text::kRetiredIdDeleteFailed, retired.id, user_text(error));
    return true;
  };
  auto in_use = [&] {
    log(round_text::kRetiredIdInUse, retired.id);
    return false;
  };

  auto listed = backend.list(sync::device_prefix(retired.id));
  if (!listed) return failed(sync::SyncError::from(listed.error()));
  std::optional<std::uint64_t> newest;
  for (const sync::ObjectEntry& entry : *listed) {
    // Manifests of generations 3 and 7 give 7; keys that are no manifest of this id are passed
    // over.
    auto parsed = sync::parse_manifest_key(entry.key);
    if (parsed && parsed->device == retired.id) newest = std::max(newest.value_or(0), parsed->gen);
  }

  // The id's newest publication must still be this device's last one under it; otherwise
  // another installation took the id over and its objects stay.
  bool ours = false;
  if (newest) {
    auto got = backend.get(sync::manifest_key(retired.id, *newest));
    if (!got) return failed(sync::SyncError::from(got.error()));
    std::string nonce;
    if (*got) {
      auto manifest = sync::read_manifest(files_key, retired.id, *newest, **got);
      if (!manifest) return in_use();
      nonce = manifest->nonce;
    }
    ours = nonce == retired.nonce;
  } else {
    // No manifest left: the id either published nothing, or its manifests are already gone.
    ours = retired.gen != 0 || retired.nonce.empty();
  }
  if (!ours) return in_use();

  auto deleted = sync::delete_device_objects(backend, retired.id);
  if (!deleted) return failed(deleted.error());
  log(round_text::kRetiredIdDeleted, retired.id);
  return false;
}

void remove_retired_ids(OptionalParts& parts) {
  SyncState& state = parts.job.state;
  if (state.retired_ids.empty()) return;
  const sync::SecretKey files_key = sync::derive_subkey(parts.job.key, sync::SubkeyPurpose::Files);
  std::vector<RetiredId> kept;
  for (const RetiredId& retired : state.retired_ids) {
    if (delete_retired_id(parts.backend, files_key, state.device, retired)) kept.push_back(retired);
  }
  // The shortened list leaves with the job's state in the round result, so a dropped id is not
  // tried again.
  state.retired_ids = std::move(kept);
}

// Without force only the record's presence counts: its content is not compared with device_info,
// so changed details reach the store only through force_device_record. published_device is set
// after the write has succeeded, never for a failed or skipped one.
void write_own_device_record(OptionalParts& parts) {
  RoundJob& job = parts.job;
  const std::string& device = job.state.device;
  if (!job.force_device_record) {
    auto existing = parts.backend.get(sync::device_info_key(device));
    if (!existing) {
      log(kDeviceInfoWriteFailedText, user_text(sync::SyncError::from(existing.error())));
      return;
    }
    if (*existing) return;
  }
  auto written = sync::write_device_info(parts.backend, record_key(job), device, job.device_info);
  if (!written) {
    log(kDeviceInfoWriteFailedText, user_text(written.error()));
    return;
  }
  parts.result.published_device = job.device_info;
}

// The query polls the job's cancel flag, so a stop can reach it midway. Report and library are set
// together or not at all, which ties the numbers to the library they were requested for.
void account_usage_of_store(OptionalParts& parts) {
  auto cancel = parts.job.cancel;
  auto usage = query_usage(parts.backend, parts.job.key, [cancel] { return cancel->load(std::memory_order_acquire); });
  if (!usage) return;
  parts.result.usage = std::move(*usage);
  parts.result.usage_library = parts.job.usage_library;
}

}  // namespace drel::sync_service
