#include "sync/round_control/round_start.h"

#include "drel-platform/named_thread.h"
#include "drel-utils/fill.h"
#include "sync/identity/device_choice.h"
#include "sync/identity/device_record.h"
#include "sync/identity/library_identity.h"
#include "sync/round/round_driver.h"
#include "sync/round_control/next_round.h"
#include "sync/round_control/texts.h"
#include "sync/runner/local_changes.h"
#include "sync/runner/runner.h"
#include "sync/runner/state_and_clock.h"
#include "sync/runner/status.h"

namespace drel::sync_service {
namespace {

constexpr std::uint64_t kUsageFreshSecs = 86400;

}  // namespace

bool learning_included(const Runner& r, bool manual, std::uint64_t round_time) {
  const ipc::SyncContent& c = r.settings.content;
  if (!c.learned && !c.completion && !c.stats) return false;
  if (manual) return true;
  return learning_due(r.learning, round_time);
}

std::optional<std::string> format_check_due(const Runner& r, SteadyTime now) {
  return format_check_due(r.format_check, r.key_check.token, now);
}

std::optional<std::string> usage_due(const Runner& r, std::uint64_t round_time) {
  auto token = r.key_check.token;
  if (!token || r.settings.backend->is_official()) return std::nullopt;
  if (round_time < r.usage.not_before) return std::nullopt;
  if (r.usage.cache && r.usage.cache->library == *token) {
    const std::int64_t c = r.usage.cache->usage.computed_at;
    const std::uint64_t from = c < 0 ? 0 : static_cast<std::uint64_t>(c);
    if (c <= static_cast<std::int64_t>(round_time) && round_time < from + kUsageFreshSecs) return std::nullopt;
  }
  return token;
}

std::expected<RoundJob, std::string> plan_round(const Runner& runner, const RoundStart& start, std::uint64_t round_time,
                                                SteadyTime now) {
  auto key = load_sync_key(runner.secrets);
  if (!key) return std::unexpected(key.error());

  RoundJob job;
  job.key_check_token = format_check_due(runner, now);
  job.usage_library = usage_due(runner, round_time);
  job.written_snapshot = runner.written_hashes->snapshot();
  const std::string name =
      display_device_name(runner.settings.device_name, runner.config.platform_device_name, runner.config.model_name);
  job.device_info = build_device_info(name, runner.sync_state, round_time);
  // Written at least once an hour, so the roster shows when this device was last seen.
  job.force_device_record = device_info_due(runner.published_device_info, job.device_info, true);

  const SyncState& state = runner.sync_state;
  job.state = state;
  job.events = runner.events;
  job.settings = runner.settings;
  job.secret = runner.secrets.password;
  job.options.group = state.group.empty() ? state.device : state.group;
  job.options.mobile = runner.config.mobile;
  job.options.now = round_time;
  job.options.forced = start.manual;
  job.options.run_gc = true;
  job.options.deletions_confirmed = start.deletions_confirmed;
  auto store = std::make_shared<UserFolderStore>(UserFolderStoreParts{.root = runner.config.user_dir,
                                                                      .excluded = excluded_local_paths(runner),
                                                                      .core = runner.config.core,
                                                                      .written_hashes = runner.written_hashes,
                                                                      .cancel = runner.cancel,
                                                                      .fs = &platform::system_file_system(),
                                                                      .hash_cache = hash_cache_file(runner),
                                                                      .clock = runner.config.clock});
  job.list_conflicts = [store] { return store->list_conflict_copies(); };
  job.store = std::move(store);
  job.library_id = library_id(runner.settings.backend);
  job.backend_factory = runner.backend_factory;
  job.cancel = runner.cancel;
  job.own_publication = runner.own_publication;
  // The memo is empty in a new process whose state folder keeps none, and after a round that
  // found no publication of the saved state or could not see the one it put: a round that
  // then has nothing to do still reads this device's whole manifest, beside its scan.
  // Confirmed ahead of the round, that read comes while the saved map is all the round holds.
  // Asked once per saved generation: where the store cannot confirm it (no times in its
  // listings, say), each round would otherwise pay one more listing for nothing.
  job.confirm_own_publication =
      no_round_finished(runner.rounds) ||
      (runner.own_publication && !runner.own_publication->has_value() && state.gen != runner.own_publication_asked_gen);
  job.now = round_time;
  job.key = *key;
  job.failures_at_start = state.retry.failures;
  job.content = runner.settings.content;
  job.refresh_account = runner.settings.backend && runner.settings.backend->is_official();
  job.clock = runner.config.clock;
  job.spill_folder = runner.config.state_dir;

  // Without learning steps there is nothing to prepare, so not even the header is read for them.
  const bool learning = learning_included(runner, start.manual, round_time);
  if (learning && runner.config.make_learning_steps && !state.retry.halted &&
      (start.manual || round_time >= state.retry.next_at)) {
    if (auto token = runner.key_check.token) {
      job.learning = sync::LearnContext{.userdata_dir = runner.config.user_dir,
                                        .state_dir = runner.config.state_dir,
                                        .device_id = state.device,
                                        .library = *token,
                                        .now = round_time,
                                        .content = runner.settings.content,
                                        .access = sync::LearnAccess::Full};
      job.learning_steps = runner.config.make_learning_steps();
    }
  }
  return job;
}

void start_round(Runner& runner) {
  const RoundStart start = take_round_start(runner.schedule);
  const std::uint64_t round_time = wall_secs(runner);
  const SteadyTime now = runner.config.clock->now_steady();
  auto planned = plan_round(runner, start, round_time, now);
  if (!planned) {
    fail_round_start(runner, planned.error());
    return;
  }
  auto job = std::make_shared<RoundJob>(std::move(*planned));
  if (job->confirm_own_publication) runner.own_publication_asked_gen = runner.sync_state.gen;
  round_thread_started(runner.schedule);
  if (job->key_check_token) record_format_check_attempt(runner.format_check, *job->key_check_token, now);
  runner.usage.running = job->usage_library.has_value();
  publish_status(runner);

  auto started = platform::start_named_thread("sync-round", [job] { run_sync_round(std::move(*job)); });
  if (!started) {
    round_thread_ended(runner.schedule);
    runner.usage.running = false;
    fail_round_start(runner, utils::fill(schedule_text::kNoRoundThread, started.error()));
    return;
  }
  started->detach();
}

}  // namespace drel::sync_service
