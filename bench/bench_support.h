// Small helpers the benchmark programs share: sizes from the environment, wall time, and the
// process's peak resident memory (read from /proc, reset between measured steps).
#pragma once

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace drel::bench {

// The integer in environment variable `name`, or `fallback` when it is not set.
inline int env_int(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value ? std::atoi(value) : fallback;
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The machine's load averages (1, 5, 15 minutes), printed beside figures that depend on it.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Peak resident memory since the last reset, in MiB.
inline double peak_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Returns freed memory to the system first, so the peak starts from what is still in use.
inline void reset_peak() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Wall time, CPU time and peak memory of a child process.
struct ChildFigures {
  double wall = 0, cpu = 0, peak_mib = 0;
};

// `sha256sum` over the files, run in `folder` with their relative paths: the baseline of a
// round that only needs to know whether the files changed. A list too long for one command
// line goes through `xargs -0` on standard input (its sha256sum runs count in its figures).
inline ChildFigures sha256sum_of(const std::filesystem::path& folder, const std::vector<std::string>& files) {
  std::size_t line = 0;
  for (const auto& f : files) line += f.size() + 1 + sizeof(char*);
  const bool through_xargs = line > 512 * 1024;
  std::vector<char*> argv;
  if (through_xargs) {
    argv = {const_cast<char*>("xargs"), const_cast<char*>("-0"), const_cast<char*>("sha256sum")};
  } else {
    argv = {const_cast<char*>("sha256sum")};
    for (const auto& f : files) argv.push_back(const_cast<char*>(f.c_str()));
  }
  argv.push_back(nullptr);
  int names[2] = {-1, -1};
  if (through_xargs && ::pipe(names) != 0) std::printf("sha256sum: no pipe\n");
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    if (through_xargs) {
      ::dup2(names[0], 0);
      ::close(names[0]);
      ::close(names[1]);
    }
    if (::chdir(folder.c_str()) != 0) ::_exit(126);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  if (through_xargs) {
    ::close(names[0]);
    for (const auto& f : files) {
      const std::string item = f + '\0';
      for (std::size_t at = 0; at < item.size();) {
        const ssize_t put = ::write(names[1], item.data() + at, item.size() - at);
        if (put <= 0) break;
        at += static_cast<std::size_t>(put);
      }
    }
    ::close(names[1]);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  ChildFigures f;
  f.wall = seconds_since(start);
  f.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  f.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("sha256sum failed (status %d)\n", status);
  return f;
}

}  // namespace drel::bench
