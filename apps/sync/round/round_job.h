#pragma once
// What the main loop hands the thread "sync-round" for one round, and what that thread
// sends back. The round never touches the runner: everything it needs travels in the job,
// everything it produced travels in the result.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "drel-platform/clock.h"
#include "drel-platform/free_memory.h"
#include "drel-sync-ipc/settings.h"
#include "drel-sync/crypto/secret_key.h"
#include "drel-sync/devices/device_info.h"
#include "drel-sync/engine/local_store.h"
#include "drel-sync/engine/own_publication_memo.h"
#include "drel-sync/engine/round_types.h"
#include "drel-sync/errors/sync_error.h"
#include "drel-sync/learn/learn_context.h"
#include "drel-sync/net/storage_backend.h"
#include "sync/events/runner_event.h"
#include "sync/local/state_file.h"
#include "sync/local/usage_cache.h"
#include "sync/round/learning_steps.h"
#include "sync/storage/backend_factory.h"

namespace drel::sync_service {

// Lists the conflict copies of the round's user folder (newest first).
using ConflictLister = std::function<std::vector<std::string>()>;

struct RoundJob {
  SyncState state;
  EventSender events;
  ipc::SyncSettings settings;
  std::optional<std::string> secret;
  sync::RoundOptions options;
  std::shared_ptr<sync::LocalStore> store;
  ConflictLister list_conflicts;
  sync::DeviceInfo device_info;  // this device's record for the round time
  // Both set when the learning data are due this round, neither otherwise.
  std::optional<sync::LearnContext> learning;
  std::unique_ptr<LearningSteps> learning_steps;
  std::optional<std::string> key_check_token;  // the format-level check is due
  std::optional<std::string> usage_library;    // usage accounting is due, for this library
  std::optional<std::string> library_id;
  std::shared_ptr<const BackendFactory> backend_factory;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  // Kept between rounds by the runner; none reads the own manifest every round.
  std::shared_ptr<std::optional<sync::OwnPublicationMemo>> own_publication;
  // The process's first round confirms that manifest before it gathers anything (a listing more);
  // later rounds keep the memo or read the manifest themselves.
  bool confirm_own_publication = false;
  std::map<std::string, std::string> written_snapshot;
  std::uint64_t now = 0;
  sync::SecretKey key;
  std::uint32_t failures_at_start = 0;
  ipc::SyncContent content;
  bool force_device_record = false;
  bool refresh_account = false;
  // Elapsed time inside the engine round (long uploads).
  platform::Clock* clock = &platform::system_clock();
  // Downloaded contents beyond what the round keeps in memory wait here for the folder write:
  // the state folder, which belongs to this service and lies on the user's own disk.
  std::filesystem::path spill_folder;
};

// The round could not start: the backend could not be built.
struct RoundNotStarted {
  std::string text;
};
struct RoundFailed {
  sync::SyncError error;
};
// The cancel flag ended the engine round (sync turned off, the configuration cleared, a round
// asked for that this one does not serve, the service stopping): nothing failed.
struct RoundStopped {};
// The engine round ran (or was skipped during a backoff: `skipped` of the outcome).
using RoundMainOutcome = std::variant<RoundNotStarted, RoundFailed, RoundStopped, sync::RoundOutcome>;

// Outcomes of the format-level check and raise.
struct FormatCheckFailed {
  std::string text;
};
struct FormatCurrent {};
struct FormatRaised {
  std::uint32_t level = 0;
};
struct FormatHeldBack {
  std::vector<std::string> devices;
};
struct FormatRefused {
  std::string text;
};
using FormatLevelOutcome = std::variant<FormatCheckFailed, FormatCurrent, FormatRaised, FormatHeldBack, FormatRefused>;

struct FormatLevelStep {
  std::string token;  // the key-check token the check ran for
  FormatLevelOutcome outcome;
};

// What became of the round's learning part: not due or not prepared, ran, or failed with a text.
struct LearnNotRun {};
struct LearnSucceeded {};
struct LearnFailed {
  std::string text;
};
using LearnOutcome = std::variant<LearnNotRun, LearnSucceeded, LearnFailed>;

struct RoundResult {
  // Made on the round's thread and, declared first, ended last: what the result holds falls back
  // to that thread's heap when the main thread frees it, and this gives back that heap's free top.
  platform::HeapTopReturn round_heap = platform::HeapTopReturn::of_this_thread();
  SyncState state;
  std::optional<sync::AccountUsage> account;
  RoundMainOutcome outcome = RoundNotStarted{};
  std::optional<FormatLevelStep> format_level;
  LearnOutcome learning = LearnNotRun{};
  std::optional<sync::DeviceInfo> published_device;
  std::vector<std::string> conflict_copies;
  std::optional<std::vector<std::string>> removed_devices;
  std::optional<Usage> usage;
  std::optional<std::string> usage_library;
  std::optional<std::string> library_id;
  std::uint64_t round_time = 0;
  std::uint32_t failures_at_start = 0;
  std::map<std::string, std::string> written_snapshot;
};

}  // namespace drel::sync_service
