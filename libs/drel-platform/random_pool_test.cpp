#include "drel-platform/random_pool.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace drel::platform {
namespace {

// Hands out the running count of bytes modulo 251 (a prime, so its period never lines up
// with the pool's size) and records the size of each request.
class CountingSource final : public Random {
 public:
  void fill(std::span<std::uint8_t> out) override {
    requests.push_back(out.size());
    for (auto& byte : out) byte = static_cast<std::uint8_t>(count++ % 251);
  }
  std::vector<std::size_t> requests;
  std::uint64_t count = 0;
};

std::vector<std::uint8_t> draw(Random& random, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  random.fill(out);
  return out;
}

std::vector<std::uint8_t> counting(std::uint64_t from, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(from++ % 251);
  return out;
}

TEST(RandomPool, SmallDrawsShareOneRefillAndNeverOverlap) {
  CountingSource source;
  RandomPool pool(source);
  constexpr std::size_t kNonce = 24;
  constexpr std::size_t kPerRefill = RandomPool::kSize / kNonce;
  for (std::size_t i = 0; i < kPerRefill; ++i) ASSERT_EQ(draw(pool, kNonce), counting(i * kNonce, kNonce)) << i;
  EXPECT_EQ(source.requests, std::vector<std::size_t>{RandomPool::kSize});
  // The next draw does not fit in what is left: the rest is dropped, never joined to
  // fresh bytes or handed out again.
  EXPECT_EQ(draw(pool, kNonce), counting(RandomPool::kSize, kNonce));
  EXPECT_EQ(source.requests, (std::vector<std::size_t>{RandomPool::kSize, RandomPool::kSize}));
}

TEST(RandomPool, DrawsBeyondTheLimitGoToTheSourceAndLeaveThePoolAsItWas) {
  struct Case {
    std::size_t size;
    bool pooled;
  };
  for (Case c : {Case{0, true}, Case{1, true}, Case{RandomPool::kLargest, true}, Case{RandomPool::kLargest + 1, false},
                 Case{RandomPool::kSize + 5, false}}) {
    CountingSource source;
    RandomPool pool(source);
    (void)draw(pool, 8);  // fills the pool
    std::vector<std::uint8_t> got = draw(pool, c.size);
    if (c.pooled) {
      EXPECT_EQ(got, counting(8, c.size)) << c.size;
      EXPECT_EQ(source.requests.size(), 1u) << c.size;
      EXPECT_EQ(draw(pool, 4), counting(8 + c.size, 4)) << c.size;
    } else {
      EXPECT_EQ(got, counting(RandomPool::kSize, c.size)) << c.size;
      EXPECT_EQ(source.requests.back(), c.size);
      EXPECT_EQ(draw(pool, 4), counting(8, 4)) << c.size;
    }
  }
}

struct ForkDraws {
  std::vector<std::uint8_t> child, parent;
};

// Draws once to fill the pool, forks, then draws 32 bytes in the child and in the parent.
ForkDraws draws_around_fork(Random& random) {
  (void)draw(random, 24);
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t child = ::fork();
  if (child == 0) {
    std::vector<std::uint8_t> bytes = draw(random, 32);
    ::_exit(::write(fds[1], bytes.data(), bytes.size()) == 32 ? 0 : 1);
  }
  ::close(fds[1]);
  ForkDraws out{std::vector<std::uint8_t>(32), {}};
  if (child < 0 || ::read(fds[0], out.child.data(), out.child.size()) != 32) out.child.clear();
  ::close(fds[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  out.parent = draw(random, 32);
  return out;
}

// A child made by fork starts with a copy of its parent's pools; reusing them would seal
// with the parent's next nonces.
TEST(RandomPool, AForkedChildNeverDrawsItsParentsBytes) {
  CountingSource source;
  RandomPool pool(source);
  ForkDraws counted = draws_around_fork(pool);
  EXPECT_EQ(counted.parent, counting(24, 32));                // the parent's pool is untouched
  EXPECT_EQ(counted.child, counting(RandomPool::kSize, 32));  // the child refilled

  ForkDraws system = draws_around_fork(system_random());
  ASSERT_EQ(system.child.size(), 32u);
  EXPECT_NE(system.child, system.parent);
}

// Every thread draws from its own pool: across threads, no nonce is handed out twice.
TEST(RandomPool, SystemDrawsOnManyThreadsNeverRepeat) {
  constexpr int kThreads = 8;
  constexpr int kDraws = 5000;
  std::vector<std::vector<std::array<std::uint8_t, 24>>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      drawn[t].resize(kDraws);
      for (auto& nonce : drawn[t]) system_random().fill(nonce);
    });
  for (auto& thread : threads) thread.join();
  std::set<std::array<std::uint8_t, 24>> all;
  for (const auto& per_thread : drawn) all.insert(per_thread.begin(), per_thread.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kDraws));
}

}  // namespace
}  // namespace drel::platform
