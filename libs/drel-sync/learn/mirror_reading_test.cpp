/*
 * Holds the packed mirror read to the parsed one. Each case writes a base, a delta, both or
 * neither, reads them both ways and compares error text or unpacked content. No expected
 * contribution is spelled out: the parsed read is the measure, so a mistake common to both ways
 * would not show here.
 */
#include "drel-sync/learn/mirror_reading.h"

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "drel-sync/learn/peer_mirrors.h"
#include "drel-utils/testing/temp_folder.h"

namespace drel::sync {
namespace {

// A mirror read packed is the one read parsed, with the same errors, whatever its files hold.
TEST(MirrorReading, APackedReadGivesWhatAParsedReadGives) {
  const std::string head = "#drel-learn 1 freq epoch=0\n";
  // Two upserts stamped 5 and a removal stamped 4. The deltas below carry higher stamps, for
  // example 9 for ni/你 and 6 for the removal of ta/他.
  const std::string base = head + "+\tni\t你\t5:pc\t3\t1\n+\tta\t他\t5:pc\t2\t1\n-\tma\t吗\t4:pc\n";
  struct Case {
    const char* name;
    std::optional<std::string> base, delta;
  };
  const Case cases[] = {
      {"no base", std::nullopt, std::nullopt},
      {"a delta alone", std::nullopt, head + "+\tni\t你\t9:pc\t1\t1\n"},
      {"a base alone", base, std::nullopt},
      {"a delta replacing and removing", base,
       head + "+\tni\t你\t9:pc\t4\t2\n-\tta\t他\t6:pc\n-\tma\t吗\t7:pc\n+\tzz\t字\t8:pc\t1\t1\n"},
      {"a newer epoch in the delta", base, "#drel-learn 1 freq epoch=5:pc\n+\tzz\t字\t8:pc\t1\t1\n"},
      {"rows out of order", head + "+\tta\t他\t5:pc\t2\t1\n+\tni\t你\t5:pc\t3\t1\n+\tni\t你\t6:pc\t1\t1\n",
       std::nullopt},
      {"a broken base", head + "+\tbroken\n", std::nullopt},
      {"a broken delta", base, head + "?\n"},
      {"a base not UTF-8", head + "+\tni\t\xE9\t5:pc\t3\t1\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so no base or delta of the previous one is found.
    utils::testing::TempFolder folder;
    const auto mirror = peer_mirror_dir(folder.path(), "pc-b", 3);
    std::filesystem::create_directories(mirror / "pinyin");
    if (c.base) std::ofstream(mirror / "pinyin" / "freq.base", std::ios::binary) << *c.base;
    if (c.delta) std::ofstream(mirror / "pinyin" / "freq.delta", std::ios::binary) << *c.delta;
    const auto parsed = read_mirror_contributions(folder.path(), "pc-b", 3, "pinyin/freq", LearnKind::Freq);
    const auto packed = read_packed_mirror(folder.path(), "pc-b", 3, "pinyin/freq", LearnKind::Freq);
    // Outcomes are compared from the outside in: first error against success, then none against
    // some, and only then the content. Each step makes the dereference after it valid.
    ASSERT_EQ(packed.has_value(), parsed.has_value());
    if (!parsed) {
      EXPECT_EQ(packed.error(), parsed.error());
      continue;
    }
    ASSERT_EQ(packed->has_value(), parsed->has_value());
    if (*parsed) {
      EXPECT_EQ((*packed)->unpacked(), **parsed);
    }
  }
  // The folder does not exist, which would merely read as a missing base. An error can therefore
  // only come from the check of the device id.
  auto bad_id = read_packed_mirror("/nowhere", "../x", 1, "pinyin/freq", LearnKind::Freq);
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error(), read_mirror_contributions("/nowhere", "../x", 1, "pinyin/freq", LearnKind::Freq).error());
}

}  // namespace
}  // namespace drel::sync
