/*
 * Runs the sync service process from its first input frame to its exit code. The first frame is
 * read on the calling thread and must be a hello, whose directories and settings fill the runner's
 * configuration. A detached thread then takes over the input and feeds events into a channel,
 * which the main loop drains on the calling thread. Both threads share the core link, the cancel
 * flag and the frame stops, so these are created before the thread starts.
 */
#include "sync/service_main.h"

#include <cstdlib>
#include <memory>

#include "drel-platform/named_thread.h"
#include "drel-platform/protected_store.h"
#include "drel-sync/net/backend_factory.h"
#include "drel-sync/net/login/revoke_token.h"
#include "drel-utils/fill.h"
#include "drel-utils/log.h"
#include "drel-utils/text.h"
#include "sync/core/core_frames.h"
#include "sync/core/stdin_reader.h"
#include "sync/core/stdio_core_link.h"
#include "sync/local/settings_file.h"
#include "sync/login/service_url.h"
#include "sync/main_loop/main_loop.h"
#include "sync/round/library_learning_steps.h"
#include "sync/runner/local_changes.h"
#include "sync/runner/runner_start.h"
#include "sync/runner/status.h"
#include "sync/runner/texts.h"

namespace drel::sync_service {
namespace {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and one that is not valid UTF-8 look the same to the caller: no value.
  if (value == nullptr || !utils::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

int run_sync_service(int in_fd, int out_fd) {
  auto reader = std::make_unique<FdReader>(in_fd);
  DecodedFrame first = read_frame(*reader);
  if (std::holds_alternative<FrameEnd>(first)) return 0;
  const auto* message = std::get_if<ipc::ToSync>(&first);
  const auto* hello = message ? message->get<ipc::HelloMsg>() : nullptr;
  if (hello == nullptr) {
    utils::log_sync(runner_text::kLogNotHello);
    return 2;
  }
  utils::log_sync(utils::fill(runner_text::kLogStarted, hello->suffix));

  auto link = std::make_shared<StdioCoreLink>(out_fd);
  auto [sender, receiver] = utils::make_channel<RunnerEvent>();

  // One cancel flag for the runner and every backend it builds: the stop ends transfers too, and
  // the frame reader raises it for a stopping frame while a command holds the main thread.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto frame_stops = std::make_shared<FrameStops>();
  // The thread is detached and can outlive this function's locals, so the lambda owns or shares
  // everything it uses and captures no references. The reader moves in with it, which leaves one
  // thread reading the input after the hello.
  auto stdin_thread = platform::start_named_thread(
      "sync-stdin", [reader = std::shared_ptr<FdReader>(std::move(reader)), events = sender, link,
                     watch = std::make_shared<StopWatch>(cancel, frame_stops, hello->settings.enabled)]() mutable {
        read_core_frames(*reader, events, *link, watch.get());
      });
  if (!stdin_thread) return 1;
  stdin_thread->detach();

  ResolvedServiceUrl service_url = resolve_service_url(environment("DREL_SYNC_API"));
  if (service_url.warn) utils::warn_library(kIgnoredServiceUrlText);

  RunnerConfig config;
  config.user_dir = hello->userdata_dir;
  config.state_dir = hello->state_dir;
  config.settings = hello->settings;
  config.settings_file = config.state_dir / kSettingsFileName;
  config.service_url = std::move(service_url.url);
  config.core = link;
  config.secret_store = std::make_unique<platform::ProtectedFileStore>(
      platform::ProtectedFileStore::for_blob(config.state_dir / kSecretsFileName));
  config.portable = hello->portable;
  config.revoke_token = [](const std::string& url, const std::string& token) { sync::revoke_token(url, token); };
  // One memory for every round: a quiet round then skips the groups whose inputs have not moved.
  config.make_learning_steps = [core = config.core, memory = std::make_shared<LearningMemory>()] {
    return std::make_unique<LibraryLearningSteps>(core, memory);
  };

  // Needs service_url already set above, and must run before config is moved into the runner.
  config.backend_factory =
      std::make_shared<const BackendFactory>(sync::bind_backend_factory(config.service_url, cancel));
  // Read the clock in its own statement: config is moved from in the next call, so config.clock
  // could not be relied on there.
  const SteadyTime started = config.clock->now_steady();
  auto runner = runner_new(std::move(config), std::move(sender), started);
  // These must be the same objects the StopWatch holds, set before the loop runs; with separate
  // ones, a stop noticed by the reader thread would not reach the runner.
  runner->cancel = cancel;
  runner->frame_stops = frame_stops;
  publish_status(*runner);
  start_dirty_scan(*runner);
  run_main_loop(*runner, receiver);
  return 0;
}

}  // namespace drel::sync_service
