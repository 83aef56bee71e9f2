/*
 * Pins the text form of dates and of conflict copy paths with fixed cases, then checks that
 * building a path and parsing it back agree. The builder and the parser split names separately, so
 * a change to the marker, the date form or the extension rule in one has to be matched in the
 * other.
 */
#include "drel-sync/engine/conflict_names.h"

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

TEST(ConflictNames, UtcDates) {
  EXPECT_EQ(utc_date_text(0), "1970-01-01");
  EXPECT_EQ(utc_date_text(951782400), "2000-02-29");          // first second
  EXPECT_EQ(utc_date_text(951782400 + 86399), "2000-02-29");  // last second
  EXPECT_EQ(utc_date_text(951782400 + 86400), "2000-03-01");
  EXPECT_EQ(utc_date_text(1709596800), "2024-03-05");
  EXPECT_EQ(utc_date_text(253402300799), "9999-12-31");
  // The year has 12 digits here, more than the four the format pads to, so the test asks only that
  // some text comes back.
  EXPECT_FALSE(utc_date_text(UINT64_MAX).empty());
}

TEST(ConflictNames, CandidatePaths) {
  struct Case {
    std::string_view path;
    std::uint64_t attempt;
    std::string_view expected;
  };
  // Only a dot inside the last path component, and not at its start, begins an extension:
  // "a.b/README" and ".hidden" have none, while "x/.env.toml" splits before ".toml".
  for (const Case& c : {Case{"data/my.dict.yaml", 1, "data/my.dict.conflict-pc-2-2024-03-05.yaml"},
                        Case{"data/my.dict.yaml", 2, "data/my.dict.conflict-pc-2-2024-03-05-2.yaml"},
                        Case{"README", 1, "README.conflict-pc-2-2024-03-05"},
                        Case{"a.b/README", 1, "a.b/README.conflict-pc-2-2024-03-05"},
                        Case{".hidden", 1, ".hidden.conflict-pc-2-2024-03-05"},
                        Case{"x/.env.toml", 3, "x/.env.conflict-pc-2-2024-03-05-3.toml"}}) {
    EXPECT_EQ(conflict_candidate_path(c.path, "pc-2", "2024-03-05", c.attempt), c.expected) << c.path;
  }
}

TEST(ConflictNames, OriginalNames) {
  struct Case {
    std::string_view copy;
    std::optional<std::string> original;
  };
  // The date is sought from the right, so a device id may hold a date itself: in
  // "pc-2024-01-01-9-2024-03-05" the device is "pc-2024-01-01-9". A name without a device before
  // the date, without a stem before the marker, or with stray text after the date is no copy.
  for (const Case& c :
       {Case{"data/my.dict.conflict-pc-2-2024-03-05.yaml", "data/my.dict.yaml"},
        Case{"README.conflict-pc-2-2024-03-05", "README"}, Case{"a.conflict-2024-03-05.toml", std::nullopt},
        Case{".conflict-pc-2024-03-05.txt", std::nullopt}, Case{"a.conflict-x", std::nullopt},
        Case{"n.conflict-pc-2024-01-01-9-2024-03-05.txt", "n.txt"},
        Case{"n.conflict-2024-01-01-2024-03-05.txt", "n.txt"},
        Case{"d/my.dict.conflict-pc-2-2024-03-05-2.yaml", "d/my.dict.yaml"}, Case{"notes.txt", std::nullopt},
        Case{"a.conflict-pc-2024-03-05x", std::nullopt}}) {
    EXPECT_EQ(conflict_original_name(c.copy), c.original) << c.copy;
  }
}

TEST(ConflictNames, EveryFirstCopyMapsBack) {
  for (std::string_view path : {"data/my.dict.yaml", "README", "a/b/c.toml", "x.y.z", "d/.rc"}) {
    // The last id ends in a date of its own, which the parser must leave in the device part.
    for (std::string_view device : {"pc", "pc-2", "a1-2024-01-01"}) {
      std::string copy = conflict_candidate_path(path, device, "2031-12-24", 1);
      EXPECT_EQ(conflict_original_name(copy), std::string(path)) << copy;
    }
  }
}

}  // namespace
}  // namespace drel::sync
