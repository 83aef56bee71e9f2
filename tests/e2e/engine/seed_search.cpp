/*
 * Runs a caller's schedule over a range of seeds and prints what they add up to. Each seed runs
 * with its test failures intercepted, so one bad seed doesn't end the search. The schedule adds
 * its rounds and conflicts to shared figures, and judge_folders() adds the oracle's findings on
 * the final folders. Failing seeds are reported together, as one failure, after the figures are
 * printed.
 */
#include "seed_search.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace drel::test {

OracleFigures judge_folders(const CausalOracle& oracle, const std::map<std::string, CausalOracle::Files>& folders,
                            std::uint32_t seed, ScheduleFigures* figures) {
  std::vector<std::string> why;
  OracleFigures found = oracle.judge(folders, &why);
  if (std::getenv("DREL_ORACLE_TRACE"))
    for (const std::string& line : why) std::printf("seed %u: %s\n", seed, line.c_str());
  if (figures) figures->add(found, seed);
  return found;
}
namespace {

constexpr std::size_t kSeedsShown = 12;

// Caps only the list of examples; the sums in add() still count every finding. Seeds run in
// ascending order, so a search shows the lowest twelve.
void note_seed(std::vector<std::uint32_t>& seeds, std::uint64_t count, std::uint32_t seed) {
  if (count > 0 && seeds.size() < kSeedsShown) seeds.push_back(seed);
}

// Every entry starts with a space, so the list can directly follow a colon in the report.
std::string seed_list(const std::vector<std::uint32_t>& seeds) {
  std::string text;
  for (std::uint32_t seed : seeds) text += " " + std::to_string(seed);
  return text.empty() ? " none" : text;
}

}  // namespace

void ScheduleFigures::add(const OracleFigures& found, std::uint32_t seed) {
  oracle.stranded += found.stranded;
  oracle.stale += found.stale;
  oracle.brought_back += found.brought_back;
  oracle.justified_returns += found.justified_returns;
  oracle.idle_copies += found.idle_copies;
  note_seed(stranded_seeds, found.stranded, seed);
  note_seed(stale_seeds, found.stale, seed);
  note_seed(brought_back_seeds, found.brought_back, seed);
}

void search_seeds(const char* count_variable, const SeedRun& run) {
  const char* count = std::getenv(count_variable);
  if (count == nullptr) GTEST_SKIP() << "set " << count_variable << " to search";
  const char* first_text = std::getenv("DREL_ENGINE_FIRST_SEED");
  std::uint32_t first = first_text ? static_cast<std::uint32_t>(std::strtoul(first_text, nullptr, 10)) : 100000;
  // The end is exclusive: a count of 50 from 100000 runs 100000 to 100049. Text that isn't a
  // number reads as 0, and a count of 0 runs no seed.
  std::uint32_t end = first + static_cast<std::uint32_t>(std::strtoul(count, nullptr, 10));
  ScheduleFigures figures;
  std::vector<std::uint32_t> failing;
  std::string first_failure;
  for (std::uint32_t seed = first; seed < end; ++seed) {
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter catcher(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      // Looks for fatal failures only: after a failed EXPECT the seed runs on, though the loop
      // below still counts it as failed.
      auto failed = [&] {
        for (int i = 0; i < results.size(); ++i) {
          if (results.GetTestPartResult(i).fatally_failed()) return true;
        }
        return false;
      };
      // Runs inside the catcher's scope; once that closes, failures reach googletest again, which
      // the final ADD_FAILURE needs.
      run(seed, figures, failed);
    }
    bool seed_failed = false;
    for (int i = 0; i < results.size(); ++i) {
      if (!results.GetTestPartResult(i).failed()) continue;
      seed_failed = true;
      if (first_failure.empty()) first_failure = results.GetTestPartResult(i).summary();
    }
    if (seed_failed) failing.push_back(seed);
  }
  // With 4,000 rounds this is 0.25, so 10 copies print as 2.5. No completed rounds gives 0 rather
  // than a division by zero.
  double per_thousand = figures.rounds ? 1000.0 / static_cast<double>(figures.rounds) : 0.0;
  std::printf(
      "seeds %u..%u: %zu failed, %llu rounds (%llu failed as provoked), %.1f conflict copies and %.1f merge notes "
      "per 1,000 rounds\n",
      first, end - 1, failing.size(), static_cast<unsigned long long>(figures.rounds),
      static_cast<unsigned long long>(figures.failed_rounds), static_cast<double>(figures.copies) * per_thousand,
      static_cast<double>(figures.notes) * per_thousand);
  if (figures.blobs_left > 0) {
    std::printf("%.1f blobs left in the store per seed\n",
                static_cast<double>(figures.blobs_left) / static_cast<double>(end - first));
  }
  const OracleFigures& o = figures.oracle;
  std::printf(
      "per 1,000 rounds: %.2f stranded, %.2f stale, %.2f brought back, %.2f justified returns, %.2f idle copies\n"
      "seeds stranding:%s\nseeds with a stale value:%s\nseeds bringing back:%s\n",
      static_cast<double>(o.stranded) * per_thousand, static_cast<double>(o.stale) * per_thousand,
      static_cast<double>(o.brought_back) * per_thousand, static_cast<double>(o.justified_returns) * per_thousand,
      static_cast<double>(o.idle_copies) * per_thousand, seed_list(figures.stranded_seeds).c_str(),
      seed_list(figures.stale_seeds).c_str(), seed_list(figures.brought_back_seeds).c_str());
  if (failing.empty()) return;
  std::string seeds;
  for (std::uint32_t seed : failing) seeds += " " + std::to_string(seed);
  ADD_FAILURE() << failing.size() << " seeds failed:" << seeds << "\nfirst failure: " << first_failure;
}

}  // namespace drel::test
