/*
 * Checks that raw deflate round-trips, that both size limits hold to the exact byte, and that
 * damaged streams yield none.
 */
#include "drel-sync/crypto/deflate.h"

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

utils::Bytes text_of(std::size_t n) {
  utils::Bytes out(n);
  // The base text repeats every 11 bytes and is shifted by 0, 1 or 2 in turn every 977 bytes, so
  // it packs well without being one plain period.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>("abcab ccba\n"[i % 11] + (i / 977) % 3);
  return out;
}

TEST(Deflate, RoundTripsAndHonoursTheCapExactly) {
  for (std::size_t n : {0u, 1u, 300u, 100000u}) {
    utils::Bytes plain = text_of(n);
    utils::Bytes packed = deflate_raw(plain);
    EXPECT_EQ(inflate_raw(packed, n), plain) << n;
    // With n at 0, n - 1 would wrap to the largest size_t and lift the cap.
    if (n > 0) {
      EXPECT_FALSE(inflate_raw(packed, n - 1)) << n;
    }
  }
}

TEST(Deflate, WithinLimitStopsAtTheLimit) {
  utils::Bytes plain = text_of(10000);
  std::size_t full = deflate_raw(plain).size();
  EXPECT_EQ(deflate_raw_within(plain, full), deflate_raw(plain));
  EXPECT_FALSE(deflate_raw_within(plain, full - 1));
  EXPECT_FALSE(deflate_raw_within(plain, 0));
}

TEST(Deflate, RefusesMalformedStreams) {
  utils::Bytes packed = deflate_raw(text_of(5000));
  utils::Bytes truncated(packed.begin(), packed.end() - 1);
  // The cap is far above 5000 bytes, so only the stream itself can cause these refusals.
  EXPECT_FALSE(inflate_raw(truncated, 1 << 20));
  utils::Bytes trailing = packed;
  trailing.push_back(0x00);
  EXPECT_FALSE(inflate_raw(trailing, 1 << 20));
  EXPECT_FALSE(inflate_raw({}, 1 << 20));
  EXPECT_FALSE(inflate_raw(utils::Bytes{0xff, 0xff, 0xff}, 1 << 20));  // reserved block type
}

}  // namespace
}  // namespace drel::sync
