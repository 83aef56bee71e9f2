// Small helpers the benchmark programs share: sizes from the environment, wall time, and the
// process's peak resident memory (read from /proc, reset between measured steps).
#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <malloc.h>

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

}  // namespace drel::bench
