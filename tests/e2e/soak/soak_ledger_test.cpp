// The soak's judge on small hand-made histories: each case is a fault the soak must catch
// (or a legitimate outcome it must let pass), with the folders a device would end with.
#include "soak_ledger.h"

#include <string>

#include <gtest/gtest.h>

namespace drel::soak {
namespace {

constexpr int A = 0, B = 1, C = 2;

FolderView holding(std::map<std::string, std::string> files, std::map<std::string, std::string> copies = {}) {
  return FolderView{std::move(files), std::move(copies)};
}

std::vector<FolderView> everywhere(const FolderView& view) { return {view, view, view}; }

TEST(SoakLedger, AValueNobodyContradictedLeftOnlyInACopyIsStranded) {
  Ledger ledger;
  ledger.write(A, 1, "f.toml", "k", "v1", "");
  ledger.write(C, 2, "f.toml", "j", "w1", "");
  const FolderView without{{{"f.toml", "j = \"w1\"\n"}}, {}};
  const FolderView with_copy{{{"f.toml", "j = \"w1\"\n"}}, {{"f.conflict-pc-c-2026-01-01.toml", "k = \"v1\"\n"}}};
  Findings found = ledger.judge({without, without, with_copy});
  EXPECT_EQ(found.stranded, 1);
  EXPECT_EQ(found.lost, 0);
  EXPECT_TRUE(found.failed());
}

TEST(SoakLedger, TheLosingSideOfARealConflictMayLiveInACopy) {
  Ledger ledger;
  ledger.write(A, 1, "f.toml", "k", "v1", "");
  ledger.write(B, 2, "f.toml", "k", "v2", "v1");
  ledger.write(C, 2, "f.toml", "k", "v3", "v1");
  const FolderView plain{{{"f.toml", "k = \"v2\"\n"}}, {}};
  const FolderView with_copy{{{"f.toml", "k = \"v2\"\n"}}, {{"f.conflict-pc-c-2026-01-01.toml", "k = \"v3\"\n"}}};
  Findings found = ledger.judge({plain, plain, with_copy});
  EXPECT_FALSE(found.failed()) << found.details.front();
  EXPECT_EQ(found.copies, 1);
  EXPECT_EQ(found.needless_copies, 0);
}

TEST(SoakLedger, ALosingSideFoundNowhereIsLostUnlessAMergeSettledIt) {
  for (bool note : {true, false}) {
    const std::string file = note ? "n.txt" : "f.toml";
    const std::string key = note ? "" : "k";
    Ledger ledger;
    ledger.write(A, 1, file, key, "v1", "");
    ledger.write(B, 2, file, key, "v2", "v1");
    ledger.write(C, 2, file, key, "v3", "v1");
    Findings found = ledger.judge(everywhere(holding({{file, note ? "v2\n" : "k = \"v2\"\n"}})));
    EXPECT_EQ(found.lost, note ? 1 : 0) << file;
    EXPECT_EQ(found.merge_decided, note ? 0 : 1) << file;
  }
}

TEST(SoakLedger, TheLowerWeightOfARowChangedTwiceAtOnceMayGo) {
  Ledger ledger;
  ledger.write(A, 1, "w.dict.yaml", "row", "row=5", "");
  ledger.write(B, 2, "w.dict.yaml", "row", "row=9", "row=5");
  ledger.write(C, 2, "w.dict.yaml", "row", "row=7", "row=5");
  Findings found = ledger.judge(everywhere(holding({{"w.dict.yaml", "---\n...\nrow\tcro\t9\n"}})));
  EXPECT_FALSE(found.failed()) << found.details.front();
  EXPECT_EQ(found.merge_decided, 1);
}

TEST(SoakLedger, ARowEditedAgainstADeletionMustNotGo) {
  Ledger ledger;
  ledger.write(A, 1, "w.dict.yaml", "row", "row=5", "");
  ledger.write(B, 2, "w.dict.yaml", "row", "row=9", "row=5");
  ledger.remove(C, 2, "row=5");
  Findings found = ledger.judge(everywhere(holding({{"w.dict.yaml", "---\n...\n"}})));
  EXPECT_EQ(found.lost, 1);
}

TEST(SoakLedger, AReplacedValueInAFileIsStale) {
  Ledger ledger;
  ledger.write(A, 1, "f.toml", "k", "v1", "");
  ledger.write(A, 2, "f.toml", "k", "v2", "v1");
  ledger.observe(A, 3, holding({{"f.toml", "k = \"v1\"\n"}}));
  Findings found =
      ledger.judge(everywhere(holding({{"f.toml", "k = \"v1\"\n"}}, {{"f.conflict-x.toml", "k = \"v2\"\n"}})));
  EXPECT_EQ(found.stale, 1);
  EXPECT_EQ(found.stale_seen, 1);
  EXPECT_EQ(found.stranded, 1);  // the newer value is only in the copy
}

TEST(SoakLedger, AnOlderValueSeenOnTheWayIsStaleEvenWhenTheEndIsRight) {
  Ledger ledger;
  ledger.write(A, 1, "f.toml", "k", "v1", "");
  ledger.write(A, 2, "f.toml", "k", "v2", "v1");
  ledger.observe(B, 3, holding({{"f.toml", "k = \"v1\"\n"}}));  // B never replaced it: fine
  EXPECT_EQ(ledger.judge(everywhere(holding({{"f.toml", "k = \"v2\"\n"}}))).stale_seen, 0);
  ledger.observe(A, 3, holding({{"f.toml", "k = \"v1\"\n"}}));
  Findings found = ledger.judge(everywhere(holding({{"f.toml", "k = \"v2\"\n"}})));
  EXPECT_EQ(found.stale_seen, 1);
  EXPECT_EQ(found.stale, 0);
}

// A value replaced and deleted with its whole file in the same step, before any round: to the
// rounds the older value was deleted. Brought back by an edit that did not know the deletion,
// it has returned as such a deleted value may, and is not stale; without that edit it is.
TEST(SoakLedger, AReplacementDeletedWithItsFileBeforeAnyRoundLeavesTheOlderValueDeleted) {
  for (bool concurrent_edit : {true, false}) {
    SCOPED_TRACE(concurrent_edit);
    Ledger ledger;
    ledger.write(A, 1, "f.toml", "k", "v1", "");
    ledger.observe(B, 1, holding({{"f.toml", "k = \"v1\"\n"}}));
    ledger.write(A, 2, "f.toml", "k", "v2", "v1");
    ledger.edit(A, 2, "f.toml", {"v1"}, {"v2"}, false);
    ledger.remove(A, 2, "v2");
    ledger.edit(A, 2, "f.toml", {"v2"}, {}, true);
    if (concurrent_edit) {
      ledger.write(B, 3, "f.toml", "j", "w1", "");
      ledger.edit(B, 3, "f.toml", {"v1"}, {"w1"}, false);
    }
    ledger.observe(A, 4, holding({{"f.toml", "k = \"v1\"\nj = \"w1\"\n"}}));
    Findings found = ledger.judge(everywhere(holding({{"f.toml", "k = \"v1\"\nj = \"w1\"\n"}})));
    EXPECT_EQ(found.stale_seen, concurrent_edit ? 0 : 1);
    EXPECT_EQ(found.stale, 0);
    EXPECT_EQ(found.returned_justified, concurrent_edit ? 1 : 0);
    EXPECT_EQ(found.returned, concurrent_edit ? 0 : 1);
  }
}

// c replaced v1 with v2; b then deleted the file with v2 in it; a, knowing neither, edited
// another key of its copy, which still held v1. a's edit outlives the deletion and brings the
// file back as a held it: v1 back on c is a justified return. Without a's edit, or when b
// deleted the key alone (a merge then keeps it deleted), v1 back is c's newer value lost.
TEST(SoakLedger, AnOlderValueBackWithAFileAConcurrentEditKeptIsJustified) {
  for (bool whole_file : {true, false}) {
    for (bool concurrent_edit : {true, false}) {
      SCOPED_TRACE(std::to_string(whole_file) + std::to_string(concurrent_edit));
      Ledger ledger;
      ledger.write(B, 1, "f.toml", "k", "v1", "");
      ledger.write(B, 1, "f.toml", "m", "x1", "");
      for (int device : {A, C}) ledger.observe(device, 1, holding({{"f.toml", "k = \"v1\"\nm = \"x1\"\n"}}));
      ledger.write(C, 2, "f.toml", "k", "v2", "v1");
      ledger.edit(C, 2, "f.toml", {"v1", "x1"}, {"v2"}, false);
      ledger.observe(B, 3, holding({{"f.toml", "k = \"v2\"\nm = \"x1\"\n"}}));
      ledger.remove(B, 4, "v2");
      if (whole_file) ledger.remove(B, 4, "x1");
      ledger.edit(B, 4, "f.toml", {"v2", "x1"}, {}, whole_file);
      if (concurrent_edit) {
        ledger.remove(A, 5, "x1");
        ledger.edit(A, 5, "f.toml", {"v1", "x1"}, {}, false);
      }
      ledger.observe(C, 6, holding({{"f.toml", "k = \"v1\"\n"}}));
      Findings found = ledger.judge(everywhere(holding({{"f.toml", "k = \"v1\"\n"}})));
      const bool justified = whole_file && concurrent_edit;
      EXPECT_EQ(found.stale_seen, justified ? 0 : 1);
      EXPECT_EQ(found.stale, justified ? 0 : 1);
      EXPECT_EQ(found.returned_justified, justified ? 1 : 0);
      EXPECT_EQ(found.returned, 0);
    }
  }
}

TEST(SoakLedger, AKnowingDeletionThatComesBackCountsAsReturned) {
  Ledger ledger;
  ledger.write(A, 1, "f.toml", "k", "v1", "");
  ledger.observe(B, 1, holding({{"f.toml", "k = \"v1\"\n"}}));
  ledger.remove(A, 3, "v1");
  ledger.edit(A, 3, "f.toml", {"v1"}, {}, false);
  Findings found = ledger.judge(everywhere(holding({{"f.toml", "k = \"v1\"\n"}})));
  EXPECT_EQ(found.returned, 1);
  EXPECT_EQ(found.returned_justified, 0);
}

TEST(SoakLedger, AReturnAskedForByAnEditThatDidNotKnowTheDeletionIsJustified) {
  for (bool deleter_saw_the_edit : {false, true}) {
    Ledger ledger;
    ledger.write(A, 1, "f.toml", "k", "v1", "");
    ledger.write(B, 2, "f.toml", "j", "w1", "");
    ledger.edit(B, 2, "f.toml", {"v1"}, {"w1"}, false);
    if (deleter_saw_the_edit) ledger.observe(A, 2, holding({{"f.toml", "k = \"v1\"\nj = \"w1\"\n"}}));
    ledger.remove(A, 3, "v1");
    ledger.edit(A, 3, "f.toml", {"v1"}, {}, true);
    Findings found = ledger.judge(everywhere(holding({{"f.toml", "k = \"v1\"\nj = \"w1\"\n"}})));
    EXPECT_EQ(found.returned, deleter_saw_the_edit ? 1 : 0);
    EXPECT_EQ(found.returned_justified, deleter_saw_the_edit ? 0 : 1);
  }
}

TEST(SoakLedger, FilesThatDifferBetweenDevicesDiverge) {
  Ledger ledger;
  ledger.write(A, 1, "f.toml", "k", "v1", "");
  ledger.write(B, 2, "g.toml", "k", "w1", "");
  Findings found = ledger.judge({holding({{"f.toml", "k = \"v1\"\n"}, {"g.toml", "k = \"w1\"\n"}}),
                                 holding({{"f.toml", "k = \"v1\"\n"}, {"g.toml", "k = \"w1\"\n"}}),
                                 holding({{"f.toml", "k = \"v1\"\n"}})});
  EXPECT_EQ(found.diverged, 1);
  EXPECT_EQ(found.stranded, 1);  // w1 never reached C
}

TEST(SoakLedger, ACopyOfWhatTheFileHoldsIsNeedless) {
  Ledger ledger;
  ledger.write(A, 1, "n.txt", "", "v1", "");
  Findings found = ledger.judge(everywhere(holding({{"n.txt", "v1\n"}}, {{"n.conflict-pc-a-2026-01-01.txt", "v1\n"}})));
  EXPECT_FALSE(found.failed());
  EXPECT_EQ(found.copies, 3);
  EXPECT_EQ(found.needless_copies, 3);
}

TEST(SoakLedger, AValueNobodyWroteIsReported) {
  Ledger ledger;
  ledger.write(A, 1, "w.dict.yaml", "row", "row=5", "");
  Findings found = ledger.judge(everywhere(holding({{"w.dict.yaml", "---\n...\nrow\tcro\t6\n"}}, {})));
  EXPECT_EQ(found.unknown, 1);
  EXPECT_EQ(found.lost, 1);
}

}  // namespace
}  // namespace drel::soak
