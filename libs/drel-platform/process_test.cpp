/*
 * Launches real children, mostly /bin/sh scripts, and checks what their owner can observe: output,
 * exit status, process groups, descriptors and pipe sizes. A typical test builds a LaunchSpec with
 * shell(), launches it, reads the output to its end and then waits for the child. Where a script
 * reads its standard input, the test must close stdin_write first, or neither side would finish.
 * Tests about process groups learn a grandchild's id from the output and look it up in /proc.
 */
#include "drel-platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "drel-platform/process_job.h"

namespace drel::platform {
namespace {

// Returns once every copy of the pipe's write end is closed, so a background process that still
// holds standard output delays it too. A read error also ends the loop, and what arrived before it
// is returned.
std::string read_all(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// A zombie waiting for its reaper counts as gone.
bool is_alive(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return false;
  char line[512] = {};
  std::size_t n = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  std::string text(line, n);
  // The state letter follows the command name, which stands in parentheses and may contain ")"
  // itself, hence the search from the end. In "12 (a) b) S 1" the last ")" is at index 8 and the
  // state at index 10.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

LaunchSpec shell(std::string script) { return LaunchSpec{"/bin/sh", {"-c", std::move(script)}, "/", {}, -1}; }

TEST(Process, RunsWithArgumentsEnvironmentAndFolder) {
  auto dir = std::filesystem::temp_directory_path();
  ::setenv("DREL_PROCESS_TEST", "inherited", 1);
  LaunchSpec launch = shell("echo \"$DREL_PROCESS_TEST $1 $(pwd)\"; exit 3");
  launch.args.push_back("sh");  // $0 of the script
  launch.args.push_back("first arg");
  launch.working_dir = dir.string();
  launch.env.emplace_back("DREL_PROCESS_TEST", "replaced");
  auto child = launch_child(launch);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(read_all(child->stdout_read.get()), "replaced first arg " + dir.string() + "\n");
  ExitStatus status = child->process.wait();
  EXPECT_EQ(describe_exit(status), "exit code: 3");
}

TEST(Process, ChildLeadsItsOwnGroupAndSeesEndOfInput) {
  auto child = launch_child(shell("ps -o pgid= -p $$; cat >/dev/null; echo done"));
  ASSERT_TRUE(child) << child.error();
  // The script prints "done" only after cat has seen the end of its input; with this end still
  // open, read_all() below would never return.
  child->stdin_write.reset();
  std::string out = read_all(child->stdout_read.get());
  // ps prints the group id first; stoi() skips the padding before it and stops at the line's end.
  EXPECT_EQ(std::stoi(out), child->process.pid());
  EXPECT_NE(out.find("done"), std::string::npos);
  EXPECT_EQ(describe_exit(child->process.wait()), "exit code: 0");
}

TEST(Process, SignalsAreResetAndDeathBySignalIsReported) {
  // The child of an ignoring parent would keep SIGTERM ignored across exec if not reset.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, &old);
  // launch_child() returns only after the child's exec or its failure, so SIGTERM is still ignored
  // here at the fork and can be restored right after. A child that kept ignoring it would sleep
  // and end with a code instead of a signal.
  auto child = launch_child(shell("kill -TERM $$; sleep 5"));
  ::sigaction(SIGTERM, &old, nullptr);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(describe_exit(child->process.wait()), "signal: 15");
}

TEST(Process, TerminatedChildCountsAsExitCodeOneAndTakesItsGroup) {
  auto child = launch_child(shell("sleep 30 & echo $!; wait"));
  ASSERT_TRUE(child) << child.error();
  char buf[32] = {};
  // A single read, because the background sleep keeps the pipe open and read_all() would wait for
  // it.
  ssize_t n = ::read(child->stdout_read.get(), buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  pid_t grandchild = std::stoi(buf);
  auto early = child->process.try_wait();
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->has_value());
  child->process.terminate();
  // The child dies of SIGKILL, but terminate() was called first, so the status is mapped to code 1
  // and not to "signal: 9".
  EXPECT_EQ(describe_exit(child->process.wait()), "exit code: 1");
  // The grandchild was in the group; it dies too (it is reaped by init, so poll).
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !is_alive(grandchild);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

// A child that ends by itself takes what is left of its group with it, whether it is found
// ended by a poll or by a wait.
TEST(Process, AChildThatEndsTakesItsGroup) {
  for (bool poll : {true, false}) {
    // The shell exits without waiting for its sleep, which would last 30 seconds on its own. Only
    // the group kill made while reaping can end it within the two seconds allowed below (200
    // rounds of 10 ms).
    auto child = launch_child(shell("sleep 30 & echo $!; exec 1>&-; exit 4"));
    ASSERT_TRUE(child) << child.error();
    char buf[32] = {};
    ASSERT_GT(::read(child->stdout_read.get(), buf, sizeof buf - 1), 0);
    pid_t grandchild = std::stoi(buf);
    std::optional<ExitStatus> status;
    // The loop must stop at the first status: that call has reaped the child, and another
    // try_wait() would return an error.
    while (poll && !status) {
      auto polled = child->process.try_wait();
      ASSERT_TRUE(polled) << polled.error();
      status = *polled;
    }
    if (!poll) status = child->process.wait();
    EXPECT_EQ(describe_exit(*status), "exit code: 4");
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = !is_alive(grandchild);
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << (poll ? "poll" : "wait");
    if (!gone) ::kill(grandchild, SIGKILL);
  }
}

TEST(Process, StandardErrorGoesWhereAsked) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  LaunchSpec launch = shell("echo oops >&2");
  launch.stderr_fd = fds[1];
  auto child = launch_child(launch);
  ::close(fds[1]);
  ASSERT_TRUE(child) << child.error();
  // The end of the output is reached only because the parent's own copy of the write end was
  // closed above.
  EXPECT_EQ(read_all(fds[0]), "oops\n");
  ::close(fds[0]);
  child->process.wait();
}

TEST(Process, NoOtherDescriptorIsInherited) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 0);
  auto child = launch_child(shell("ls /proc/self/fd | sort -n | tr '\\n' ' '"));
  ::close(leaky);
  ASSERT_TRUE(child) << child.error();
  // 0, 1, 2 and the descriptor ls opens to list the folder.
  EXPECT_EQ(read_all(child->stdout_read.get()).substr(0, 6), "0 1 2 ");
  child->process.wait();
}

// Both failures happen in the child after the fork. The errno of execve() or chdir() comes back
// through the report pipe, and launch_child() turns it into the error text.
TEST(Process, MissingProgramOrFolderFailsToStart) {
  auto missing = launch_child(LaunchSpec{"/nonexistent/program", {}, "/", {}, -1});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  auto bad_dir = launch_child(LaunchSpec{"/bin/true", {}, "/nonexistent-folder", {}, -1});
  ASSERT_FALSE(bad_dir);
}

// The pipe to a child's standard input takes at once as much as was asked for, whether the
// child reads yet or not; a size the system refuses leaves its default, and the child still
// gets everything written.
TEST(Process, StandardInputPipeHoldsTheAskedSize) {
  // A throwaway pipe tells the default capacity, so the test does not depend on a fixed number.
  int probe[2];
  ASSERT_EQ(::pipe2(probe, O_CLOEXEC), 0);
  const int system_size = ::fcntl(probe[1], F_GETPIPE_SZ);
  ::close(probe[0]);
  ::close(probe[1]);
  ASSERT_GT(system_size, 0);
  struct Case {
    const char* name;
    std::uint32_t asked;
    int holds;
  };
  const Case cases[] = {
      {"nothing asked", 0, system_size},
      {"less than the system's size, which stays", 4096, system_size},
      {"one MiB", 1U << 20, 1 << 20},
      {"more than any system makes", std::numeric_limits<std::uint32_t>::max(), system_size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchSpec launch = shell("cat");
    launch.stdin_buffer_bytes = c.asked;
    auto child = launch_child(launch);
    ASSERT_TRUE(child) << child.error();
    const int fd = child->stdin_write.get();
    // Both ends of a pipe report the same capacity, so asking the write end is enough.
    EXPECT_EQ(::fcntl(fd, F_GETPIPE_SZ), c.holds);
    // One write that may not wait: the pipe alone must take it all.
    ASSERT_EQ(::fcntl(fd, F_SETFL, O_NONBLOCK), 0);
    const std::string bytes(static_cast<std::size_t>(c.holds), 'p');
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    child->stdin_write.reset();
    // cat's output pipe keeps the default size, so with one MiB cat stalls until it is read here;
    // waiting for the child before reading would hang.
    const std::string echoed = read_all(child->stdout_read.get());
    EXPECT_EQ(echoed.size(), bytes.size());
    // Compared as a bool, so a mismatch does not print up to a MiB of text.
    EXPECT_TRUE(echoed == bytes);
    EXPECT_EQ(describe_exit(child->process.wait()), "exit code: 0");
  }
}

TEST(Process, DescribesExitStatuses) {
  EXPECT_EQ(describe_exit({ExitStatus::Kind::Code, 0}), "exit code: 0");
  // Built by hand, because a child's exit code as read by WEXITSTATUS never exceeds 255.
  EXPECT_EQ(describe_exit({ExitStatus::Kind::Code, 0xC0000005U}), "exit code: 0xc0000005");
  EXPECT_EQ(describe_exit({ExitStatus::Kind::Signal, 9}), "signal: 9");
}

TEST(Process, JobAlwaysAccepts) {
  auto job = create_process_job();
  ASSERT_TRUE(job);
  auto child = launch_child(shell("exit 0"));
  ASSERT_TRUE(child);
  EXPECT_TRUE((*job)->assign(child->process));
  child->process.wait();
}

}  // namespace
}  // namespace drel::platform
