#include "drel-platform/random.h"

#include <array>

#include <gtest/gtest.h>

namespace drel::platform {
namespace {

TEST(FillRandom, FillsEveryByteAndDiffersBetweenCalls) {
  std::array<std::uint8_t, 64> a{}, b{};
  fill_random(a);
  fill_random(b);
  EXPECT_NE(a, b);
  // 64 zero bytes from a working generator would be a fault, not luck.
  EXPECT_NE(a, (std::array<std::uint8_t, 64>{}));
}

TEST(FillRandom, LargeRequestIsComplete) {
  std::vector<std::uint8_t> big(1 << 20, 0);
  fill_random(big);
  std::size_t zeros = 0;
  for (auto byte : big) zeros += byte == 0;
  EXPECT_LT(zeros, big.size() / 128);  // about 1/256 expected
}

}  // namespace
}  // namespace drel::platform
