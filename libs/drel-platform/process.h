#pragma once
// Child processes that cannot outlive us: every child leads its own process group, gets
// SIGKILL when its parent dies (even by SIGKILL), starts with default signal handling and
// inherits no descriptor but its standard streams. When a child has ended, whatever is left
// of its process group is killed as it is reaped: what a child started does not outlive it.
// All forks happen on one long-lived thread, because the parent-death signal follows the
// thread that forked, not the process.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drel-platform/unique_fd.h"

namespace drel::platform {

struct LaunchSpec {
  std::string program;            // path of the program file
  std::vector<std::string> args;  // arguments after the program name
  std::string working_dir;
  // Set in the child's environment, replacing an inherited variable of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  // The child's standard error; an invalid descriptor means the null device.
  int stderr_fd = -1;
  // Bytes the pipe to the child's standard input should hold, so that a child that stops
  // reading for a moment does not hold its writer back at once; 0 keeps the system's size.
  // A size the system refuses (over the user's pipe quota, or more than it can make) leaves
  // the pipe at its default size: the writer then only has to wait sooner.
  std::uint32_t stdin_buffer_bytes = 0;
};

struct ExitStatus {
  enum class Kind { Code, Signal };
  Kind kind = Kind::Code;
  std::uint32_t value = 0;
};

// "exit code: 3", "exit code: 0x80000000" for codes with the highest bit set, "signal: 9".
std::string describe_exit(const ExitStatus& status);

class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running when its owner lets go is killed and reaped, never left behind.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !reaped_; }
  // Whether terminate() was called; the child may not have ended yet.
  bool terminated() const { return terminated_; }

  // Without waiting: the exit status once the child has ended (and reaped it), else none.
  std::expected<std::optional<ExitStatus>, std::string> try_wait();
  // Kills the child's whole process group. A child that dies of this counts as exit code 1.
  void terminate();
  // Blocks until the child has ended.
  ExitStatus wait();

 private:
  ExitStatus map_status(int raw) const;
  // Kills what is left of the ended child's group, then collects the child's status.
  ExitStatus reap();

  pid_t pid_ = -1;
  bool reaped_ = false;
  bool terminated_ = false;
};

struct LaunchedChild {
  ChildProcess process;
  UniqueFd stdin_write;  // the child's standard input
  UniqueFd stdout_read;  // the child's standard output
};

// Starts the program; the error is the system's description of why it could not start.
std::expected<LaunchedChild, std::string> launch_child(const LaunchSpec& launch);

}  // namespace drel::platform
