#pragma once
// The sync service's one state object. The main thread builds it from the hello frame, owns
// it for the life of the process and is the only thread that changes it; background threads
// get copies and shared handles and report back over the event channel. What acts on it lives
// in the files beside this one and in the folders above.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "drel-platform/clock.h"
#include "drel-platform/secret_store.h"
#include "drel-platform/watcher.h"
#include "drel-sync-ipc/messages.h"
#include "drel-sync-ipc/settings.h"
#include "drel-sync/devices/device_info.h"
#include "drel-sync/engine/own_publication_memo.h"
#include "drel-sync/keys/excluded_paths.h"
#include "drel-sync/net/storage_backend.h"
#include "sync/core/core_link.h"
#include "sync/core/frame_stops.h"
#include "sync/events/runner_event.h"
#include "sync/identity/key_check.h"
#include "sync/local/secrets.h"
#include "sync/local/state_file.h"
#include "sync/local/usage_cache.h"
#include "sync/local/written_hashes.h"
#include "sync/login/login_state.h"
#include "sync/round/learning_steps.h"
#include "sync/runner/finished_rounds.h"
#include "sync/schedule/format_check.h"
#include "sync/schedule/learning_schedule.h"
#include "sync/schedule/round_schedule.h"
#include "sync/storage/backend_factory.h"

namespace drel::sync_service {

// What start-up hands to runner_new.
struct RunnerConfig {
  std::filesystem::path user_dir;
  std::filesystem::path state_dir;
  ipc::SyncSettings settings;
  std::string platform_device_name;  // empty in this service
  std::string model_name;            // empty in this service
  std::filesystem::path settings_file;
  std::string service_url;
  std::chrono::seconds first_round_delay{30};
  std::chrono::seconds change_delay{10};
  std::chrono::seconds request_delay{2};
  std::chrono::seconds retry_later_delay{10};
  std::shared_ptr<CoreLink> core;
  std::unique_ptr<platform::SecretStore> secret_store;
  // Shared by rounds, commands and the usage task; none until a storage factory is wired in.
  std::shared_ptr<const BackendFactory> backend_factory;
  // Revokes a vendor access token on "sync-revoke"; none until the login flows are built.
  RevokeToken revoke_token;
  // Makes each round's learning-data steps; none: the learning data are left alone.
  std::function<std::unique_ptr<LearningSteps>()> make_learning_steps;
  // Every time the runner reads (round times, deadlines, backoff) comes from here.
  platform::Clock* clock = &platform::system_clock();
  bool watch_user_dir = true;
  bool mobile = false;
  bool portable = false;
};

// The vendor account's last usage answer and when it was recorded.
struct OfficialAccount {
  sync::AccountUsage usage;
  std::int64_t checked_at = 0;
};

// A notice that this program must be updated, tied to the library and key it was raised for.
struct UpdateNotice {
  std::string token;
  std::string text;
};

// The usage report and the vendor account's figures; usage_results.cpp keeps them.
struct UsageBook {
  std::optional<Cached> cache;
  std::optional<std::string> error;
  bool running = false;
  std::uint64_t not_before = 0;
  std::optional<OfficialAccount> official_account;
};

// The vendor-service logins; the login commands and their results keep them.
struct LoginBook {
  std::optional<ipc::LoginStatus> status;
  std::uint64_t counter = 0;
  std::optional<LoginJob> job;
  std::optional<ParkedLogin> parked;
};

// The change scan of the user folder and the changes it found; local_changes.cpp keeps them.
struct ChangeScan {
  std::set<std::string> local_changes;
  std::uint64_t generation = 0;
  std::map<std::string, bool> changed_during;
  bool running = false;
  // Cancels the change scan still running when a newer one starts.
  std::shared_ptr<std::atomic<bool>> cancel;
};

struct Runner {
  SyncState sync_state;
  EventSender events;
  RunnerConfig config;
  ipc::SyncSettings settings;
  Secrets secrets;
  // Follows the key and the storage settings: refresh_key_check after either changes.
  KeyCheck key_check;
  std::optional<std::string> secrets_error;
  // Shared with the round, its folder store, the usage task and every backend the factory
  // builds: set for good by the stop, while a round runs to end it early, and by the frame
  // reader while a stopping frame waits (round_control/round_cancel.h).
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  // The frames that raised `cancel` from the frame reader, ahead of the main thread.
  std::shared_ptr<FrameStops> frame_stops = std::make_shared<FrameStops>();
  std::shared_ptr<WrittenHashes> written_hashes = std::make_shared<WrittenHashes>();
  // This device's newest manifest as the last round confirmed it, kept in the state folder too.
  std::shared_ptr<std::optional<sync::OwnPublicationMemo>> own_publication =
      std::make_shared<std::optional<sync::OwnPublicationMemo>>();
  // The saved generation whose publication a round last set out to confirm ahead of itself.
  std::uint64_t own_publication_asked_gen = 0;
  sync::ExcludedPaths local_only_dirs;
  std::shared_ptr<const BackendFactory> backend_factory;
  std::unique_ptr<platform::DirectoryWatcher> watcher;

  std::optional<ipc::SyncStatus> last_status;
  // Changed only through the operation of finished_rounds.h.
  FinishedRounds rounds;
  std::vector<std::string> conflict_paths;
  std::vector<std::string> removed_with_data;
  // The own device record this process last wrote to the store; in memory only.
  std::optional<sync::DeviceInfo> published_device_info;
  std::optional<UpdateNotice> update_notice;

  // When rounds run; changed only through the operations of schedule/round_schedule.h.
  RoundSchedule schedule;
  UsageBook usage;
  LoginBook login;
  ChangeScan scan;
  // Changed only through the operations of schedule/learning_schedule.h and format_check.h.
  LearningSchedule learning;
  FormatCheck format_check;

  // While set, "state.json" is not written (the configuration was just cleared).
  bool state_save_blocked = false;
  // "state.json" existed but could not be read at start: this run never overwrites it.
  bool state_read_failed = false;
};

}  // namespace drel::sync_service
