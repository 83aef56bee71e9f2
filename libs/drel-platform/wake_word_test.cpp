#include "drel-platform/wake_word.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace drel::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A sleeper on its own bits is woken by a wake naming one of them, long before its timeout.
TEST(WakeWord, AWakeNamingASleepersBitEndsItsSleep) {
  struct Case {
    std::uint32_t sleeper_bits;
    std::uint32_t wake_bits;
  };
  for (const Case& c :
       {Case{0b0001, 0b0001}, Case{0b0100, 0b0110}, Case{kAnyWakeBits, 0b1000}, Case{0x8000'0000U, kAnyWakeBits}}) {
    std::atomic<std::uint32_t> word{0};
    std::atomic<bool> woken{false};
    steady_clock::duration slept{};
    std::thread sleeper([&] {
      const auto started = steady_clock::now();
      while (!woken.load()) wait_on_word(word, 0, milliseconds(5000), c.sleeper_bits);
      slept = steady_clock::now() - started;
    });
    std::this_thread::sleep_for(milliseconds(20));  // asleep by now, as a rule
    woken.store(true);
    wake_bits_on_word(word, c.wake_bits);
    sleeper.join();
    EXPECT_LT(slept, milliseconds(2500)) << "sleeper bits " << c.sleeper_bits << ", wake bits " << c.wake_bits;
  }
}

// The timeout is a span from the call: the sleep neither ends at once nor runs on.
TEST(WakeWord, ASleepNobodyEndsLastsItsTimeout) {
  std::atomic<std::uint32_t> word{0};
  const auto started = steady_clock::now();
  wait_on_word(word, 0, milliseconds(50), 0b10);
  const auto slept = steady_clock::now() - started;
  EXPECT_GE(slept, milliseconds(45));
  EXPECT_LT(slept, milliseconds(2000));
}

TEST(WakeWord, AChangedWordEndsTheWaitAtOnce) {
  std::atomic<std::uint32_t> word{7};
  const auto started = steady_clock::now();
  wait_on_word(word, 6, milliseconds(5000));
  EXPECT_LT(steady_clock::now() - started, milliseconds(2500));
}

}  // namespace
}  // namespace drel::platform
