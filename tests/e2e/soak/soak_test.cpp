// The soak through the built service: a few short fixed schedules in CI; any seeds and
// length through DREL_SOAK_SEED and DREL_SOAK_STEPS for the long runs.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "soak_run.h"

namespace drel::soak {
namespace {

// Schedules short enough for every CI run.
const std::vector<std::uint64_t> kCiSeeds = {1, 2, 3};
// Half the default of SoakOptions, per seed.
constexpr int kCiSteps = 20;

// Reads a list of numbers and ranges: "5,8-10" gives 5, 8, 9 and 10. A comma at the end is
// accepted, a range that runs backwards gives nothing, and std::stoull throws on a part that does
// not start with a number.
std::vector<std::uint64_t> seeds_from(const char* text) {
  std::vector<std::uint64_t> seeds;
  std::string list(text);
  std::size_t at = 0;
  while (at < list.size()) {
    std::size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    const std::string part = list.substr(at, end - at);
    const std::size_t dash = part.find('-');
    // Without a dash the position is npos, and substr then takes the whole part.
    const std::uint64_t first = std::stoull(part.substr(0, dash));
    const std::uint64_t last = dash == std::string::npos ? first : std::stoull(part.substr(dash + 1));
    for (std::uint64_t seed = first; seed <= last; ++seed) seeds.push_back(seed);
    at = end + 1;
  }
  return seeds;
}

// Runs the schedules one after another and adds up their figures. The log and details are printed
// for a failed schedule, or for each one when DREL_SOAK_VERBOSE is set to any value.
TEST(Soak, SchedulesKeepEveryValueWhereItBelongs) {
  const char* seed_text = std::getenv("DREL_SOAK_SEED");
  const char* steps_text = std::getenv("DREL_SOAK_STEPS");
  const std::vector<std::uint64_t> seeds = seed_text != nullptr ? seeds_from(seed_text) : kCiSeeds;
  const int steps = steps_text != nullptr ? std::stoi(steps_text) : kCiSteps;
  const bool verbose = std::getenv("DREL_SOAK_VERBOSE") != nullptr;

  SoakFigures total;
  int failed = 0;
  for (std::uint64_t seed : seeds) {
    auto run = run_soak(SoakOptions{seed, steps});
    // A schedule that could not be carried out ends the test at once, while a failed judgement
    // further down only marks it, so the remaining seeds still run.
    ASSERT_TRUE(run) << "seed " << seed << ": " << run.error();
    std::cout << "seed " << seed << ", " << steps << " steps: " << run->summary() << std::flush;
    if (run->failed() || verbose) {
      for (const auto& line : run->log) std::cout << "    " << line << "\n";
      for (const auto& detail : run->findings.details) std::cout << "  " << detail << "\n";
      for (const auto& copy : run->findings.copy_notes) std::cout << "  " << copy << "\n";
    }
    if (run->failed()) ++failed;
    EXPECT_FALSE(run->failed()) << "seed " << seed << " with " << steps << " steps";
    total.rounds += run->rounds;
    total.rounds_killed += run->rounds_killed;
    total.killed_at_request += run->killed_at_request;
    total.outages += run->outages;
    total.edits += run->edits;
    total.values += run->values;
    total.readable += run->readable;
    // One unsettled schedule marks the total as not settled.
    total.settled = total.settled && run->settled;
    const Findings& f = run->findings;
    Findings& t = total.findings;
    t.lost += f.lost;
    t.stranded += f.stranded;
    t.stale += f.stale;
    t.stale_seen += f.stale_seen;
    t.returned += f.returned;
    t.returned_justified += f.returned_justified;
    t.merge_decided += f.merge_decided;
    t.diverged += f.diverged;
    t.unknown += f.unknown;
    t.strange += f.strange;
    t.copies += f.copies;
    t.needless_copies += f.needless_copies;
  }
  // With a single seed the total would only repeat the summary already printed.
  if (seeds.size() > 1) {
    std::cout << seeds.size() << " schedules, " << failed << " failed; all together: " << total.summary();
  }
}

}  // namespace
}  // namespace drel::soak
