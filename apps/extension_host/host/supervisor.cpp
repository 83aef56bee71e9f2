/*
 * Runs the loop that keeps extension processes alive. Each pass takes the registry lock, joins
 * finished stops, then either watches a record's child or starts one that is due. A start creates
 * a new link shared by a detached writer and reader thread; an exit closes that link. Failed
 * starts and exits both go through the crash window, which yields either a delay before the next
 * start or a trip that ends restarts. When a record changed, the relay links are republished and a
 * status frame follows once the lock is free.
 */
#include "extension_host/host/supervisor.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "drel-supervise/child_log.h"
#include "drel-utils/fill.h"
#include "extension_host/host/host_log.h"
#include "extension_host/host/status.h"
#include "extension_host/link/extension_reader.h"
#include "extension_host/link/extension_writer.h"
#include "extension_host/texts.h"

namespace drel::ext_host {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kExtensionIdEnv = "DREL_EXTENSION_ID";

platform::LaunchSpec build_extension_command(const CommandFactory& factory) {
  platform::LaunchSpec launch;
  launch.program = factory.program.string();
  launch.args = factory.args;
  launch.working_dir = factory.folder.string();
  launch.env.emplace_back(std::string(kExtensionIdEnv), factory.id);
  launch.stdin_buffer_bytes = kExtensionPipeBytes;
  return launch;
}

// Starts a named, detached link thread. A thread that cannot be created is not reported;
// the pipe end it would have owned is closed with the lambda.
template <class Body>
void start_link_thread(const std::string& name, Body body) {
  try {
    std::thread thread(std::move(body));
    // Linux allows 15 characters plus the terminator and refuses longer names. The prefix
    // "extension-w-" takes 12, which leaves 3 for the id.
    pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
    thread.detach();
  } catch (const std::system_error&) {
  }
}

bool stop_pending(const Registry& registry, const std::string& id) {
  for (const PendingStop& stop : registry.stops)
    if (stop.id == id && !stop.thread.finished()) return true;
  return false;
}

void reap_finished_stops(Registry& registry) {
  // Joining only finished stops keeps this from blocking while the registry lock is held.
  std::erase_if(registry.stops, [](PendingStop& stop) {
    if (!stop.thread.finished()) return false;
    stop.thread.join();
    return true;
  });
}

void record_exit(SupervisedProcess& process, Clock::time_point now,
                 std::optional<supervise::CrashWindow::Duration>& delay) {
  // Without a delay next_start is left alone; the start that led here has already cleared it, so
  // nothing is scheduled.
  delay = process.crash_window.record_exit(now);
  if (delay) process.next_start = now + *delay;
}

// A: start when due. True when the record changed.
bool start_if_due(HostState& host, const std::string& id, ExtensionRecord& record, Clock::time_point now) {
  SupervisedProcess& process = *record.process;
  if (!process.autostart || !process.next_start || *process.next_start > now) return false;
  // The previous process of this id is still being stopped: wait for it.
  if (stop_pending(host.registry, id)) return false;
  // Cleared so that one due time gives one start; from here only a delay from record_exit
  // schedules another.
  process.next_start.reset();
  process.crash_window.started(now);
  platform::LaunchSpec launch = build_extension_command(process.factory);

  std::vector<std::string> notes;
  supervise::ChildLog log;
  if (process.log_path) {
    log = supervise::open_child_log(*process.log_path, process.log_limit);
    // A log that cannot be opened does not prevent the start; the note is logged once the child is
    // running.
    if (log.error) notes.push_back(utils::fill(host_text::kLogOpenFailed, process.log_path->string(), *log.error));
  }
  launch.stderr_fd = log.fd.get();
  std::string failure;
  auto launched = platform::launch_child(launch);
  log.fd.reset();  // the child holds its own copy
  if (!launched) {
    failure = utils::fill(host_text::kLaunchFailed, launch.program, launched.error());
  } else {
    if (process.job) {
      if (auto assigned = (*process.job)->assign(launched->process); !assigned)
        notes.push_back(utils::fill(host_text::kJobAssignFailed, assigned.error()));
    }
    if (!launched->stdin_write.valid() || !launched->stdout_read.valid()) {
      // The child did launch, so it is ended and waited for here; it has not been stored in the
      // record, where later passes could watch it.
      launched->process.terminate();
      launched->process.wait();
      failure = std::string(host_text::kNoChildStdio);
    }
  }
  // A failed start counts as an exit, so repeated failures back off and can trip just as crashes
  // do. The error is set before the decision, which keeps it if the record trips.
  if (!failure.empty()) {
    std::optional<supervise::CrashWindow::Duration> delay;
    record_exit(process, now, delay);
    host_log(utils::fill(host_text::kStartFailed, id, failure));
    record.error = failure;
    apply_restart_decision(id, record, delay);
    return true;
  }

  process.child = std::move(launched->process);
  for (const std::string& note : notes) host_log(utils::fill(host_text::kNote, id, note));
  host_log(utils::fill(host_text::kStarted, id));
  static const std::vector<OptionSpec> kNone;
  // Each run gets its own link, since the queue of the previous one was closed when its process
  // exited. It takes the record's current options and grant, including changes made during a
  // backoff.
  auto io = std::make_shared<ExtensionIo>(
      resolve_option_values(record.manifest ? record.manifest->option : kNone, record.options), record.grant,
      host.writer_wakes);
  // The writer stamps its writes with the clock the stall check reads.
  start_link_thread("extension-w-" + id, [io, fd = std::move(launched->stdin_write), &clock = host.clock]() mutable {
    run_extension_writer(io, std::move(fd), clock);
  });
  ReaderContext reader{id,
                       record.manifest ? record.manifest->protocol : std::vector<std::uint32_t>{},
                       host.args.core_version,
                       io,
                       host.replay,
                       std::move(launched->stdout_read)};
  start_link_thread("extension-r-" + id,
                    [reader = std::move(reader)]() mutable { run_extension_reader(std::move(reader)); });
  // The relay does not see this link until supervise_pass republishes the targets.
  record.io = std::move(io);
  record.state = ExtensionState::Running;
  record.error.reset();
  return true;
}

// B: watch a running child. True when the record changed.
bool watch_child(const std::string& id, ExtensionRecord& record, Clock::time_point now) {
  SupervisedProcess& process = *record.process;
  auto status = process.child->try_wait();
  // A failed query says nothing about the child, so it is kept and asked again on the next pass.
  if (!status) {
    host_log(utils::fill(host_text::kQueryFailed, id, status.error()));
    return false;
  }
  if (!status->has_value()) {
    // Once killed, the child is only waited for: a large process can take a few passes to die.
    if (record.io && !process.child->terminated()) {
      std::optional<Clock::time_point> started;
      {
        std::lock_guard lock(record.io->write_mutex);
        started = record.io->write_started;
      }
      // The pass read its time before this lock, so a write may have started later than `now`. The
      // count is cut to whole seconds, so "more than kStallSeconds - 1" means at least
      // kStallSeconds: with a limit of 10, 9.9 s counts as 9 and passes, 10.0 s does not.
      if (started && now > *started &&
          std::chrono::duration_cast<std::chrono::seconds>(now - *started).count() > kStallSeconds - 1) {
        host_log(utils::fill(host_text::kStalled, id, std::to_string(kStallSeconds)));
        // The record is left as it is; a later pass sees the exit and does the closing and the
        // restart decision.
        process.child->terminate();
      }
    }
    return false;
  }
  process.child.reset();
  std::optional<supervise::CrashWindow::Duration> delay;
  record_exit(process, now, delay);
  host_log(utils::fill(host_text::kExited, id, platform::describe_exit(**status)));
  if (record.io) {
    // Closed before the reference is dropped, because the link threads and the relay's list may
    // still hold the link.
    record.io->queue.close();
    record.io.reset();
  }
  apply_restart_decision(id, record, delay);
  return true;
}

}  // namespace

void apply_restart_decision(const std::string& id, ExtensionRecord& record,
                            std::optional<supervise::CrashWindow::Duration> delay) {
  // A delay means another start is scheduled; none means the crash window has tripped, and the
  // record then waits for a config to reload it.
  if (delay) {
    record.state = ExtensionState::Backoff;
    ++record.restarts;
    return;
  }
  host_log(utils::fill(host_text::kTripped, id));
  record.state = ExtensionState::Tripped;
  // Keeps the more exact reason left by a failed start; a successful start clears the error, so a
  // crash gets the general text.
  if (!record.error) record.error = std::string(host_text::kTrippedError);
}

bool supervise_pass(HostState& host) {
  Clock::time_point now = host.clock.now_steady();
  bool changed = false;
  std::lock_guard lock(host.registry_mutex);
  reap_finished_stops(host.registry);
  for (auto& [id, record] : host.registry.records) {
    if (!record.process) continue;
    if (record.process->child) {
      // The call stands left of ||, so it runs even when an earlier record has already changed.
      changed = watch_child(id, record, now) || changed;
    } else {
      changed = start_if_due(host, id, record, now) || changed;
    }
  }
  if (changed) host.publish_relay_targets();
  return changed;
}

void run_supervisor(HostState& host) {
  if (host.shutdown.load()) return;
  for (;;) {
    // supervise_pass has released the registry lock by now; write_status takes it again, and the
    // mutex is not recursive.
    if (supervise_pass(host)) write_status(host);
    std::this_thread::sleep_for(kSuperviseTick);
    // Checked after the sleep, so a stop is noticed within about one tick plus the pass in
    // progress.
    if (host.shutdown.load()) return;
  }
}

}  // namespace drel::ext_host
