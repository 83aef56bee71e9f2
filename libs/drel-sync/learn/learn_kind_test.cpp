#include "drel-sync/learn/learn_kind.h"

#include <string>

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

// Written over a row that held another (longer) key, the key comes out as normalize_row_key
// gives it, and a key told plainly normal is one that normalising leaves as it is.
TEST(RowKeyNormalised, InPlaceAsWholeAndPlainKeysAreTheirOwnForm) {
  const std::string keys[] = {"",         "ni",          "ni hao", "ni\thao", " ni ",  "ni\u3000hao",
                              "ni\u00a0", "\u2028x",     "你好",   "k\x01",   "k\x7f", std::string(300, 'q'),
                              "a~!{}",    "n i\u3000h a"};
  for (LearnKind kind : {LearnKind::Temp, LearnKind::Freq, LearnKind::Assoc, LearnKind::Completion}) {
    RowKey row{std::string(400, 'z'), std::string(400, 'z')};
    for (const std::string& key : keys) {
      const RowKey whole = normalize_row_key(kind, key, "字");
      normalize_row_key_into(kind, key, "字", row);
      EXPECT_EQ(row, whole) << key;
      if (key_plainly_normal(kind, key)) {
        EXPECT_EQ(whole.first, key) << key;
      }
    }
  }
  EXPECT_TRUE(key_plainly_normal(LearnKind::Freq, "ni3"));
  EXPECT_TRUE(key_plainly_normal(LearnKind::Assoc, "ni hao"));
  for (std::string_view key : {"ni hao", "你", "k\x01"}) EXPECT_FALSE(key_plainly_normal(LearnKind::Temp, key)) << key;
}

}  // namespace
}  // namespace drel::sync
