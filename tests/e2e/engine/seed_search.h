#pragma once
// Runs many seeds of a random schedule in one test, for searching locally rather than for CI:
// each seed's failures are caught and counted instead of ending the search, and the figures
// (failed seeds, rounds, conflict copies and merge notes per 1,000 rounds, and the causal
// oracle's classes per 1,000 rounds with seeds that show them) are printed.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "causal_oracle.h"

namespace drel::test {

struct ScheduleFigures {
  std::uint64_t rounds = 0;         // rounds that completed
  std::uint64_t failed_rounds = 0;  // rounds that ended with an error the schedule provoked
  std::uint64_t copies = 0;         // conflict copies written
  std::uint64_t notes = 0;          // merge notes reported
  std::uint64_t blobs_left = 0;     // blobs in the store once a schedule ends (what collection kept)
  OracleFigures oracle;             // what the final folders hold against what the users knew
  // The seeds that showed each class of the oracle's findings, the first few of each.
  std::vector<std::uint32_t> stranded_seeds, stale_seeds, brought_back_seeds;

  void add(const OracleFigures& found, std::uint32_t seed);
};

// The oracle's findings on a seed's final folders (by device id), added to `figures` when
// given; each finding's reason is printed when DREL_ORACLE_TRACE is set.
OracleFigures judge_folders(const CausalOracle& oracle, const std::map<std::string, CausalOracle::Files>& folders,
                            std::uint32_t seed, ScheduleFigures* figures);

// `failed` tells a running seed whether it has already failed fatally (so it stops early).
using SeedRun = std::function<void(std::uint32_t seed, ScheduleFigures& figures, const std::function<bool()>& failed)>;

// Seeds come from the environment: `count_variable` (how many; the test is skipped when it is
// unset) and DREL_ENGINE_FIRST_SEED (default 100000). Fails when any seed failed, naming them.
void search_seeds(const char* count_variable, const SeedRun& run);

}  // namespace drel::test
