/*
 * Runs real shell children through the stop thread: one that ends when its input closes, and one
 * that has to be killed.
 */
#include "drel-supervise/stop_thread.h"

#include <gtest/gtest.h>

namespace drel::supervise {
namespace {

using namespace std::chrono_literals;

platform::LaunchedChild shell(const char* script) {
  auto child = platform::launch_child(platform::LaunchSpec{"/bin/sh", {"-c", script}, "/", {}, -1});
  EXPECT_TRUE(child) << child.error();
  return std::move(*child);
}

TEST(StopThread, ChildThatEndsOnClosedInputIsNotKilled) {
  auto child = shell("cat >/dev/null; exit 0");
  auto started = std::chrono::steady_clock::now();
  // cat reads end of file once this end closes, so the shell can exit well within the default 1000
  // ms grace.
  child.stdin_write.reset();
  StopThread stop = spawn_stop_thread(std::move(child.process));
  stop.join();
  EXPECT_TRUE(stop.finished());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 900ms);
}

TEST(StopThread, StubbornChildIsKilledAfterTheGrace) {
  auto child = shell("trap '' TERM; while :; do sleep 1; done");
  pid_t pid = child.process.pid();
  auto started = std::chrono::steady_clock::now();
  StopThread stop = spawn_stop_thread(std::move(child.process), 200ms);
  EXPECT_FALSE(stop.finished());
  stop.join();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 1500ms);
  // Signal 0 only asks whether the process exists; an unreaped zombie would still be found.
  EXPECT_NE(::kill(pid, 0), 0);  // reaped
}

}  // namespace
}  // namespace drel::supervise
