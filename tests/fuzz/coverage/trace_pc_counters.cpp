// g++'s coverage callbacks turned into the 8-bit counters libFuzzer reads.
//
// g++ instruments every edge with a call to __sanitizer_cov_trace_pc(); the libFuzzer of
// clang 14 no longer accepts that form and expects inline counters instead. Each call here
// bumps one counter chosen by the caller's address, and the counter table is handed to
// libFuzzer at start-up. Distinct edges may share a counter; that only blurs the coverage
// a little. Linked into every program of a fuzz build: in a program without libFuzzer (a
// unit test) the table is simply never read.
#include <cstddef>
#include <cstdint>

extern "C" {
__attribute__((weak)) void __sanitizer_cov_8bit_counters_init(std::uint8_t* begin, std::uint8_t* end);
}

namespace {

constexpr std::size_t kCounters = std::size_t{1} << 18;
alignas(64) std::uint8_t counters[kCounters];

struct Register {
  Register() {
    if (__sanitizer_cov_8bit_counters_init != nullptr)
      __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
  }
} register_counters;

}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined)) void
__sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  counters[(pc ^ (pc >> 18)) & (kCounters - 1)]++;
}

// g++ also reports floating-point comparisons, which libFuzzer has no use for.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
