/*
 * Fixes the id rules with literal names and exact results, chiefly at the limits: 24 characters
 * for an id, 16 for a slug, 4 for a code. Random draws come from FixedRandom where an exact result
 * is expected. The loop over the platform's own source can check only length, alphabet and
 * variety.
 */
#include "drel-sync/ids.h"

#include <set>

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

// Replays its bytes in order and starts over at the end. The position carries on between calls, so
// a draw shifts what the next one gets. The list must not be empty, since its size is the divisor.
class FixedRandom final : public platform::Random {
 public:
  explicit FixedRandom(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = bytes_[at_++ % bytes_.size()];
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

TEST(DeviceIds, ValidityRule) {
  for (const char* id : {"a", "pc-2", "a--b", "abcdefghijklmnopqrstuvwx", "0"})
    EXPECT_TRUE(is_valid_device_id(id)) << id;
  for (const char* id : {"", "-pc", "pc-", "PC", "pc_1", "\xC3\xA4", "abcdefghijklmnopqrstuvwxy", "-", "a b"})
    EXPECT_FALSE(is_valid_device_id(id)) << id;
}

TEST(DeviceIds, Slugs) {
  EXPECT_EQ(device_slug("My PC"), "my-pc");
  EXPECT_EQ(device_slug("  Dell--XPS 13  "), "dell-xps-13");
  EXPECT_EQ(device_slug("\xE5\xB2\x9A\xE5\xA2\xA8\xE7\x94\xB5\xE8\x84\x91"), std::nullopt);  // Chinese only
  // The first 16 characters end inside "the" ("workstation-of-t"), so the cut goes back to the
  // last whole word.
  EXPECT_EQ(device_slug("workstation-of-the-lab"), "workstation-of");
  EXPECT_EQ(device_slug("abcdefghijklmnopqrst"), "abcdefghijklmnop");
  EXPECT_EQ(device_slug("abcdefghijklmnop-qrst"), "abcdefghijklmnop");  // 17th is "-"
  EXPECT_EQ(device_slug("abcdefghijklmno-pqrst"), "abcdefghijklmno");
  EXPECT_EQ(device_slug("\xE5\xB2\x9A PC_\xE4\xB8\xAD\xE6\x96\x87 2"), "pc-2");
  EXPECT_EQ(device_slug("___"), std::nullopt);
  EXPECT_EQ(device_slug(""), std::nullopt);
}

TEST(DeviceIds, RandomCodeAlphabet) {
  const std::string alphabet = "23456789abcdefghjkmnpqrstuvwxyz";
  // The expected index is the byte modulo 31: 30 is the last character, 31 wraps to the first and
  // 255 gives index 7.
  FixedRandom random({0, 30, 31, 255});
  std::string code = random_code(random);
  EXPECT_EQ(code[0], alphabet[0]);
  EXPECT_EQ(code[1], alphabet[30]);
  EXPECT_EQ(code[2], alphabet[0]);
  EXPECT_EQ(code[3], alphabet[255 % 31]);
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string c = random_code();
    EXPECT_EQ(c.size(), 4u);
    EXPECT_EQ(c.find_first_not_of(alphabet), std::string::npos);
    seen.insert(c);
  }
  EXPECT_GT(seen.size(), 1u);
}

TEST(DeviceIds, DefaultIds) {
  FixedRandom random({1, 2, 3, 4});
  EXPECT_EQ(default_device_id("My PC", false, random), "my-pc");
  EXPECT_EQ(default_device_id("surface laptop studio 2", true, random), "surface-laptop-portable");
  // "-portable" takes 9 of the 24 characters and leaves 15, so a 16-character slug loses its last
  // one.
  EXPECT_EQ(default_device_id("abcdefghijklmnop", true, random), "abcdefghijklmno-portable");
  // Cut to 15, this slug would end in "-", which is dropped too so that no "--" appears.
  EXPECT_EQ(default_device_id("abcdefghijklmn-x", true, random), "abcdefghijklmn-portable");
  EXPECT_EQ(default_device_id("\xE4\xB8\xAD", false, random), "3456");
  std::string portable = default_device_id("\xE4\xB8\xAD", true, random);
  EXPECT_EQ(portable.size(), 13u);
  EXPECT_TRUE(portable.ends_with("-portable"));
  EXPECT_TRUE(is_valid_device_id(portable));
}

TEST(DeviceIds, NumberedIds) {
  EXPECT_EQ(numbered_device_id("pc", 2), "pc-2");
  EXPECT_EQ(numbered_device_id("pc", 1), "pc");
  EXPECT_EQ(numbered_device_id("pc", 0), "pc");
  std::string base = "abcdefghijklmnopqrst-uvw";  // 21st character is "-"
  ASSERT_EQ(base.size(), 24u);
  // "-12" leaves room for 21 characters; the 21st is "-" and goes, which makes 20 + 3.
  EXPECT_EQ(numbered_device_id(base, 12), "abcdefghijklmnopqrst-12");
  // The largest number has 20 digits, so with its "-" only 3 characters of the base remain.
  EXPECT_EQ(numbered_device_id("abcdefghijklmnopqrstuvwx", 18446744073709551615ull).size(), 24u);
  EXPECT_TRUE(is_valid_device_id(numbered_device_id("abcdefghijklmnopqrstuvwx", 18446744073709551615ull)));
}

}  // namespace
}  // namespace drel::sync
