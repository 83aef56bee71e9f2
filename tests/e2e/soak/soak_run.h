#pragma once
// One soak schedule: three running sync services on one loopback WebDAV store, a seeded
// random run of edits with unique values (keys of TOML files, rows of dictionaries, notes,
// each device's own files made and deleted), rounds on one or several devices at once, the
// services killed at random moments and at the core's requests inside their rounds, the store
// stopped during rounds; then a quiet phase, and the folders and the store judged.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "soak_ledger.h"

namespace drel::soak {

struct SoakOptions {
  std::uint64_t seed = 1;
  int steps = 40;
};

struct SoakFigures {
  int rounds = 0;             // rounds asked for, the quiet phase's included
  int rounds_killed = 0;      // rounds whose service was killed at a random moment...
  int killed_at_request = 0;  // ...or at one of the core's requests
  int outages = 0;
  int edits = 0;
  int values = 0;
  int readable = 0;  // values found in the store's files as they were written
  bool settled = true;
  Findings findings;
  std::vector<std::string> log;  // the schedule, one line per step

  bool failed() const { return findings.failed() || readable > 0 || !settled; }
  // "lost 0, stranded 1, ..." with the figures per 1,000 rounds.
  std::string summary() const;
};

// Runs a schedule; a setup that fails (the store or a service would not start) is an error.
std::expected<SoakFigures, std::string> run_soak(const SoakOptions& options);

}  // namespace drel::soak
