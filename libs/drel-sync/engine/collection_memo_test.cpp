/*
 * Checks the memo's three uses: deciding whether a collection can wait, fingerprinting a listing,
 * and surviving a trip through a file. The first two work on values built in memory, and the last
 * uses a temporary directory of its own that is removed at the end.
 */
#include "drel-sync/engine/collection_memo.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kAt = 1'700'000'000;

// The start of the window is included and its end is not: `kAt` waits, `kAt + 3600` does not. The
// last two cases straddle the limit on the wait itself: a span of 86400 is accepted up to its last
// second, while 86401 is refused even 10 seconds in.
TEST(CollectionMemo, WaitsOnlyForTheSameManifestsWithinItsTime) {
  const CollectionMemo memo{"m", kAt, kAt + 3600};
  struct Case {
    const char* what;
    CollectionMemo memo;
    std::string manifests;
    std::uint64_t now;
    bool waits;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"same manifests, in time", memo, "m", kAt + 10, true},
           {"at its own time", memo, "m", kAt, true},
           {"other manifests", memo, "n", kAt + 10, false},
           {"a kept blob comes of age", memo, "m", kAt + 3600, false},
           {"the clock went back", memo, "m", kAt - 1, false},
           {"the longest wait", {"m", kAt, kAt + kCollectionRecheck}, "m", kAt + kCollectionRecheck - 1, true},
           {"a wait no collection sets", {"m", kAt, kAt + kCollectionRecheck + 1}, "m", kAt + 10, false},
       }) {
    EXPECT_EQ(collection_can_wait(c.memo, c.manifests, c.now), c.waits) << c.what;
  }
}

TEST(CollectionMemo, FingerprintFollowsManifestKeysSizesTimesAndTheKey) {
  std::array<std::uint8_t, 32> bytes{};
  const SecretKey one(bytes);
  // One changed byte is enough for a second key, used at the end to show that the same listing
  // gives another fingerprint.
  bytes[0] = 1;
  const SecretKey two(bytes);
  const std::string a = "drelinput-sync/v1/devices/pc-a/manifest.3";
  const std::string b = "drelinput-sync/v1/devices/pc-b/manifest.7";
  const std::vector<ObjectEntry> listing{{a, 10, 100}, {b, 20, 200}, {"drelinput-sync/v1/devices/pc-a/info", 5, 1}};
  const std::string base = manifests_fingerprint(one, listing);
  // Order and other objects of the folder do not count.
  EXPECT_EQ(manifests_fingerprint(one, {{b, 20, 200}, {a, 10, 100}}), base);
  // Each listing departs from the first in one respect that counts: a manifest gone, a size, a
  // time, a time unknown, or generation 8 in place of 7. The `info` object is missing from them
  // too, but the check above shows that this alone changes nothing.
  for (const auto& changed : std::vector<std::vector<ObjectEntry>>{
           {{a, 10, 100}},
           {{a, 11, 100}, {b, 20, 200}},
           {{a, 10, 101}, {b, 20, 200}},
           {{a, 10, std::nullopt}, {b, 20, 200}},
           {{a, 10, 100}, {"drelinput-sync/v1/devices/pc-b/manifest.8", 20, 200}},
       }) {
    EXPECT_NE(manifests_fingerprint(one, changed), base);
  }
  EXPECT_NE(manifests_fingerprint(two, listing), base);
}

TEST(CollectionMemo, KeptInAFileAndForgottenWhenUnreadable) {
  // `mkdtemp` replaces the X's in place, so the string must be writable and afterwards holds the
  // real directory name.
  std::string pattern = (fs::temp_directory_path() / "collection-memo-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path path = fs::path(pattern) / "collection-record";
  // Nothing has been written yet, so this covers the absent file.
  EXPECT_FALSE(read_collection_memo(path));
  const CollectionMemo memo{"ab12", kAt, kAt + 60};
  ASSERT_TRUE(write_collection_memo(path, memo));
  EXPECT_EQ(read_collection_memo(path), memo);
  const std::string whole = collection_memo_to_text(memo);
  // In turn: JSON cut before its closing brace, an object with no fields, and a negative number
  // where an unsigned one is required.
  for (const std::string& damaged : {whole.substr(0, whole.size() - 1), std::string("{}"),
                                     std::string(R"({"manifests":"ab12","at":-1,"recheck_at":5})")}) {
    // Written directly, since `write_collection_memo` can only produce whole memos.
    std::ofstream(path, std::ios::trunc) << damaged;
    EXPECT_FALSE(read_collection_memo(path)) << damaged;
  }
  fs::remove_all(pattern);
}

}  // namespace
}  // namespace drel::sync
