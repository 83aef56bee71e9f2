/*
 * Pins the exact header text, the round trip through both functions, and the single error that
 * refused input gives.
 */
#include "drel-sync/remote/meta.h"

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

TEST(Meta, NewHeaderHoldsFormatAndCheckOnly) {
  EXPECT_EQ(meta_to_json(Meta{2, "abc+/=", 1, 1}), "{\n  \"format\": 2,\n  \"check\": \"abc+/=\"\n}");
  // Levels other than 1 are written, format and check first.
  EXPECT_EQ(meta_to_json(Meta{2, "c", 2, 5}),
            "{\n  \"format\": 2,\n  \"check\": \"c\",\n  \"read_level\": 2,\n  \"write_level\": 5\n}");
}

TEST(Meta, ReadsBackWithDefaultsAndIgnoresUnknownMembers) {
  EXPECT_EQ(meta_from_json(meta_to_json(Meta{2, "k", 2, 3})), (Meta{2, "k", 2, 3}));
  EXPECT_EQ(meta_from_json(R"({"format":2,"check":"k","note":"x"})"), (Meta{2, "k", 1, 1}));
}

TEST(Meta, RefusesEverythingElseAsUnsupported) {
  // In order: wrong format, missing check, missing format, duplicate member, format as text,
  // negative level, then texts that are no JSON object.
  for (std::string_view text :
       {R"({"format":3,"check":"k"})", R"({"format":2})", R"({"check":"k"})", R"({"format":2,"check":"k","check":"k"})",
        R"({"format":"2","check":"k"})", R"({"format":2,"check":"k","read_level":-1})", "not json", "[]", ""}) {
    EXPECT_EQ(meta_from_json(text), std::unexpected(CryptoError::unsupported_format())) << text;
  }
}

}  // namespace
}  // namespace drel::sync
