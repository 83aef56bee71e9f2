#include "drel-platform/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "drel-platform/system_error.h"

namespace drel::platform {
namespace {

// Everything the child needs, prepared before the fork: between fork and exec the child
// may only make async-signal-safe calls, so it must not allocate.
struct PreparedLaunch {
  std::vector<std::string> argv_storage;
  std::vector<char*> argv;
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  std::string program;
  std::string working_dir;
};

PreparedLaunch prepare(const LaunchSpec& launch) {
  PreparedLaunch p;
  p.program = launch.program;
  p.working_dir = launch.working_dir;
  p.argv_storage.push_back(launch.program);
  for (const auto& a : launch.args) p.argv_storage.push_back(a);
  for (auto& a : p.argv_storage) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : launch.env) replaced = replaced || name == key;
    if (!replaced) p.env_storage.emplace_back(entry);
  }
  for (const auto& [key, value] : launch.env) p.env_storage.push_back(key + "=" + value);
  for (auto& e : p.env_storage) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  return p;
}

// Puts `fd` on `target` without close-on-exec.
bool place(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

[[noreturn]] void child_fail(int report_fd) {
  int error = errno;
  ssize_t ignored = ::write(report_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void run_child(const PreparedLaunch& p, pid_t parent, int in_fd, int out_fd, int err_fd, int report_fd) {
  ::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report_fd);
  if (::getppid() != parent) ::_exit(127);  // the parent died before the death signal was armed
  struct sigaction deflt {};
  deflt.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &deflt, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (!place(in_fd, 0) || !place(out_fd, 1) || !place(err_fd, 2)) child_fail(report_fd);
  // Whatever else is open stays behind at exec, even descriptors opened without O_CLOEXEC.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  if (!p.working_dir.empty() && ::chdir(p.working_dir.c_str()) != 0) child_fail(report_fd);
  ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
  child_fail(report_fd);
}

// Grows the pipe behind `fd` to at least `bytes`; a refusal leaves it as it was.
void widen_pipe(int fd, std::uint32_t bytes) {
  if (bytes == 0) return;
  int current = ::fcntl(fd, F_GETPIPE_SZ);
  if (current >= 0 && static_cast<std::uint32_t>(current) >= bytes) return;
  (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<unsigned long>(bytes));
}

std::expected<LaunchedChild, std::string> launch_now(const LaunchSpec& launch) {
  PreparedLaunch prepared = prepare(launch);
  int in_pipe[2], out_pipe[2], report_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected(system_error_text(errno));
  UniqueFd in_r(in_pipe[0]), in_w(in_pipe[1]);
  widen_pipe(in_w.get(), launch.stdin_buffer_bytes);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(system_error_text(errno));
  UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return std::unexpected(system_error_text(errno));
  UniqueFd report_r(report_pipe[0]), report_w(report_pipe[1]);
  UniqueFd null_err;
  int err_fd = launch.stderr_fd;
  if (err_fd < 0) {
    null_err.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null_err.valid()) return std::unexpected(system_error_text(errno));
    err_fd = null_err.get();
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(system_error_text(errno));
  if (pid == 0) run_child(prepared, parent, in_r.get(), out_w.get(), err_fd, report_w.get());
  ::setpgid(pid, pid);  // also here, so the group exists before anyone signals it
  report_w.reset();
  in_r.reset();
  out_w.reset();
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report_r.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ChildProcess child(pid);
  if (got == static_cast<ssize_t>(sizeof error)) {
    child.wait();
    return std::unexpected(system_error_text(error));
  }
  return LaunchedChild{std::move(child), std::move(in_w), std::move(out_r)};
}

// The one thread that forks. It lives as long as the process, so the parent-death signal
// of every child fires only when the process itself ends.
class Spawner {
 public:
  Spawner() {
    std::thread worker([this] { run(); });
    pthread_setname_np(worker.native_handle(), "proc-spawner");
    worker.detach();
  }

  std::expected<LaunchedChild, std::string> launch(const LaunchSpec& launch) {
    std::packaged_task<std::expected<LaunchedChild, std::string>()> task([&launch] { return launch_now(launch); });
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  [[noreturn]] void run() {
    for (;;) {
      std::packaged_task<std::expected<LaunchedChild, std::string>()> task;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<std::expected<LaunchedChild, std::string>()>> tasks_;
};

Spawner& spawner() {
  static Spawner* instance = new Spawner();  // never destroyed: its thread outlives static teardown
  return *instance;
}

}  // namespace

std::string describe_exit(const ExitStatus& status) {
  if (status.kind == ExitStatus::Kind::Signal) return "signal: " + std::to_string(status.value);
  if (status.value & 0x80000000U) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", status.value);
    return std::string("exit code: ") + hex;
  }
  return "exit code: " + std::to_string(status.value);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), reaped_(other.reaped_), terminated_(other.terminated_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (running()) {
      terminate();
      wait();
    }
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = other.reaped_;
    terminated_ = other.terminated_;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (running()) {
    terminate();
    wait();
  }
}

ExitStatus ChildProcess::map_status(int raw) const {
  if (WIFEXITED(raw)) return {ExitStatus::Kind::Code, static_cast<std::uint32_t>(WEXITSTATUS(raw))};
  // A child we ended ourselves reads like a process terminated with exit code 1.
  if (terminated_) return {ExitStatus::Kind::Code, 1};
  return {ExitStatus::Kind::Signal, static_cast<std::uint32_t>(WTERMSIG(raw))};
}

std::expected<std::optional<ExitStatus>, std::string> ChildProcess::try_wait() {
  if (pid_ <= 0 || reaped_) return std::unexpected(std::string("no child process"));
  siginfo_t info{};
  int got;
  do {
    got = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(system_error_text(errno));
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  return std::optional<ExitStatus>{reap()};
}

ExitStatus ChildProcess::reap() {
  // The ended child still holds its process id until it is reaped, so its group id cannot
  // have been handed to anyone else: what the child started dies with it now.
  ::kill(-pid_, SIGKILL);
  int raw = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &raw, 0);
  } while (got < 0 && errno == EINTR);
  reaped_ = true;
  if (got < 0) return {ExitStatus::Kind::Code, 0};
  return map_status(raw);
}

void ChildProcess::terminate() {
  if (!running()) return;
  terminated_ = true;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);  // in case the child never became a group leader
}

ExitStatus ChildProcess::wait() {
  if (!running()) return {ExitStatus::Kind::Code, 0};
  siginfo_t info{};
  int got;
  do {
    got = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    // Not our child to wait for (any more): its id may already name another process.
    reaped_ = true;
    return {ExitStatus::Kind::Code, 0};
  }
  return reap();
}

std::expected<LaunchedChild, std::string> launch_child(const LaunchSpec& launch) { return spawner().launch(launch); }

}  // namespace drel::platform
