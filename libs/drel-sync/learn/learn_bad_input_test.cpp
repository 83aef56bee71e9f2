// Learning rounds meeting what they cannot use: damaged lanes of a peer and tables edited by
// hand into odd shapes. The round warns and leaves out what it cannot read, goes on with the
// rest, and no table loses a row that no device removed.
#include <gtest/gtest.h>

#include "backends/memory_backend.h"
#include "drel-sync/crypto/object_name.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/learn/lane.h"
#include "drel-sync/learn/testing/learn_device.h"
#include "drel-utils/text.h"

namespace drel::sync {
namespace {

using testing::freq_table;
using testing::kFreqHead;
using testing::LearnDevice;
using Rows = std::map<std::string, std::string>;
using LaneFiles = std::map<std::string, utils::Bytes>;

// Puts a freq header with epoch 0 before the given lines, so a case spells out only its rows. In a
// "+" line the fifth field is the count and the sixth the last use: "+\tx\t希\t0\t4\t1\n" shows up
// in the tables below as "4|1".
std::string freq_contribution(std::string_view rows) { return "#drel-learn 1 freq epoch=0\n" + std::string(rows); }

// Fixture with one store that the devices of a test share, so whatever one round publishes is
// there for the next device's round. Lines for stderr are gathered in `log` instead of being
// printed.
class LearnBadInput : public ::testing::Test {
 protected:
  LearnBadInput() {
    utils::set_stderr_sink_for_tests([this](std::string_view line) { log += line; });
  }
  // The sink captures `this` and appends to `log`, so it is taken out here, in the destructor
  // body, while the members still exist.
  ~LearnBadInput() override { utils::set_stderr_sink_for_tests({}); }

  // Advances only this device's clock by 60 seconds before its round. A failed round is recorded
  // without ending the test and gives back an empty list, so a caller that expects warnings then
  // fails too.
  std::vector<std::string> round(LearnDevice& device) {
    device.context.now += 60;
    auto outcome = device.round(store);
    EXPECT_TRUE(outcome) << device.context.device_id << ": " << (outcome ? "" : outcome.error());
    return outcome ? outcome->warnings : std::vector<std::string>{};
  }
  void settle(std::initializer_list<LearnDevice*> devices) {
    // One pass is not enough: with {a, b}, A's first round runs before B has published anything,
    // so A can take in B's rows only in the second pass.
    for (int pass = 0; pass < 2; ++pass) {
      for (LearnDevice* d : devices) round(*d);
    }
  }

  // A third device that only shows up as its lane in the store.
  void publish_stranger(const LaneFiles& files) {
    // Publishes on top of the index kept from the last call, or on none the first time. The ASSERT
    // below leaves only this helper, not the test that called it.
    auto index = publish_lane_index(store, testing::test_files_key(), "pc-x", "owner-x", stranger, files, {});
    ASSERT_TRUE(index) << log_text(index.error());
    // Kept because the next publish builds on it, and because the damage cases read its generation
    // and object ids to find what to break.
    stranger = *index;
  }

  test::MemoryBackend store;
  std::optional<Index> stranger;
  std::string log;
};

// First all devices agree on a good lane, then each case damages the stranger's lane in its own
// way while B keeps counting. The cases run one after another on the same store and devices, so
// each starts from what the one before left.
TEST_F(LearnBadInput, DamagedPeerLanesAreWarnedAboutAndCostNoRows) {
  LearnDevice a("pc-a"), b("pc-b");
  a.write_table("pinyin/freq", freq_table({{"ni 你", 3}}));
  b.write_table("pinyin/freq", freq_table({{"hao 好", 1}}));
  publish_stranger({{"pinyin/freq.base", utils::to_bytes(freq_contribution("+\tx\t希\t0\t4\t1\n"))}});
  settle({&a, &b});
  // Mirrors the count in B's table. It goes up by one per case, so each case has a fresh increment
  // that must still reach A; after the six cases it stands at 7.
  int hao = 1;
  ASSERT_EQ(b.rows("pinyin/freq"), (Rows{{"hao\t好", "1|1"}, {"ni\t你", "3|1"}, {"x\t希", "4|1"}}));

  // Readable on its own, with count 9 in place of 4. Beside the broken delta it must not take
  // effect, which the expected "4|1" for this row checks.
  const utils::Bytes good_base = utils::to_bytes(freq_contribution("+\tx\t希\t0\t9\t1\n"));
  struct Case {
    std::string name;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"a base that is no contribution",
       [&] {
         publish_stranger({{"pinyin/freq.base", utils::to_bytes("not a contribution\n")}});
       }},
      {"a base that is not UTF-8",
       [&] {
         // The byte 0xFF cannot occur in UTF-8, while the header and the field layout are those of
         // a good contribution, so the encoding is the only thing wrong.
         publish_stranger({{"pinyin/freq.base", utils::to_bytes("#drel-learn 1 freq epoch=0\n+\tx\t\xff\t0\t9\t1\n")}});
       }},
      {"a good base beside a broken delta",
       [&] {
         publish_stranger({{"pinyin/freq.base", good_base}, {"pinyin/freq.delta", utils::to_bytes("+\tbroken\n")}});
       }},
      {"an index that does not open",
       [&] { store.poke(learn_index_key("pc-x", stranger->gen + 1), utils::to_bytes(std::string(80, 'x'))); }},
      {"an object whose bytes were flipped",
       [&] {
         publish_stranger({{"pinyin/freq.base", utils::to_bytes(freq_contribution("+\tx\t希\t0\t11\t1\n"))}});
         // The store key is derived from the object id in the index just published, so the damage
         // hits the object that the current index points to.
         const std::string key =
             learn_object_key("pc-x", object_name(testing::test_files_key(), stranger->objects.at("pinyin/freq.base")));
         utils::Bytes bytes = *store.peek(key);
         // Flipping one bit always changes the byte and leaves the length as it was, so the size
         // alone cannot give the damage away.
         bytes[bytes.size() / 2] ^= 0x40;
         store.poke(key, bytes);
       }},
      {"a missing object",
       [&] {
         publish_stranger({{"pinyin/freq.base", utils::to_bytes(freq_contribution("+\tx\t希\t0\t12\t1\n"))}});
         // The index stays in place and still names this object, so a reader learns of the loss
         // only when it fetches the object.
         store.erase(learn_object_key(
             "pc-x", object_name(testing::test_files_key(), stranger->objects.at("pinyin/freq.base"))));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    // B goes on learning while the stranger's lane is unusable.
    b.write_table("pinyin/freq", freq_table({{"hao 好", ++hao}, {"ni 你", 3}, {"x 希", 4}}));  // one more hao
    // B goes first, so its new count is in the store when A's round runs. Both must warn, since
    // both read the stranger's lane.
    std::vector<std::string> warnings = round(b);
    EXPECT_FALSE(warnings.empty());
    warnings = round(a);
    EXPECT_FALSE(warnings.empty());
    round(b);
    // The stranger's row stays at the last readable count. The 9, 11 and 12 carried by damaged
    // generations must not show up, nor may the row vanish.
    const Rows kept{{"hao\t好", std::to_string(hao) + "|1"}, {"ni\t你", "3|1"}, {"x\t希", "4|1"}};
    EXPECT_EQ(a.rows("pinyin/freq"), kept);
    EXPECT_EQ(b.rows("pinyin/freq"), kept);
  }

  // The next good generation repairs the lane, whatever the damage left behind.
  publish_stranger({{"pinyin/freq.base", utils::to_bytes(freq_contribution("+\tx\t希\t0\t10\t1\n"))}});
  settle({&a, &b});
  // The row moves from 4 straight to 10, although damaged generations had carried 11 and 12: those
  // left no trace that could outweigh the good one.
  const Rows repaired{{"hao\t好", std::to_string(hao) + "|1"}, {"ni\t你", "3|1"}, {"x\t希", "10|1"}};
  EXPECT_EQ(a.rows("pinyin/freq"), repaired);
  EXPECT_EQ(b.rows("pinyin/freq"), repaired);
}

// B's table is edited by hand after both devices agreed on A's row. What the parser cannot read
// is left exactly as it is and costs no row anywhere; what it can read takes part as usual.
TEST_F(LearnBadInput, HandEditedTablesAreLeftAloneOrReadWithoutLosingRows) {
  const std::string head(kFreqHead);
  const std::string crlf_head = "---\r\nname: freq\r\ncolumns: [code, text, count, last_used]\r\n...\r\n";
  struct Case {
    std::string name;
    std::string text;
    std::optional<Rows> rows;  // none: unreadable, left as it is
  };
  // Points that are easy to miss: "\xe5\xa5" is 好 cut off before its third byte, "nothing but bad
  // lines" has spaces where TABs belong, and of a row written twice the first one counts, so 3
  // stands and not 8.
  const std::vector<Case> cases = {
      {"no head", "ni\t你\t3\t1\nhao\t好\t2\t1\n", std::nullopt},
      {"a head that never ends", "---\ncolumns: [code, text, count, last_used]\nni\t你\t3\t1\n", std::nullopt},
      {"a head without columns", "---\nname: freq\n...\nni\t你\t3\t1\n", std::nullopt},
      {"bytes that are not UTF-8", head + "ni\t你\t3\t1\nhao\t\xe5\xa5\t2\t1\n", std::nullopt},
      {"nothing but bad lines", head + "ni 你 3 1\nhao 好 2\n", std::nullopt},
      {"CR LF line ends", crlf_head + "ni\t你\t3\t1\r\nhao\t好\t2\t1\r\n", Rows{{"hao\t好", "2|1"}, {"ni\t你", "3|1"}}},
      {"a byte-order mark", "\xEF\xBB\xBF" + head + "ni\t你\t3\t1\nhao\t好\t2\t1\n",
       Rows{{"hao\t好", "2|1"}, {"ni\t你", "3|1"}}},
      {"bad lines and comments between rows", head + "ni\t你\t3\t1\nbroken line\n# a note\nhao\t好\t2\t1\n",
       Rows{{"hao\t好", "2|1"}, {"ni\t你", "3|1"}}},
      {"a row written twice", head + "ni\t你\t3\t1\nni\t你\t8\t1\nhao\t好\t2\t1\n",
       Rows{{"hao\t好", "2|1"}, {"ni\t你", "3|1"}}},
      {"blanks around fields and lines", head + "\n  \nni\t你\t 3 \t1\nhao\t好\t2\t1\n\n",
       Rows{{"hao\t好", "2|1"}, {"ni\t你", "3|1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own store and devices, so no edit or warning carries over from the case
    // before.
    test::MemoryBackend fresh;
    LearnDevice a("pc-a"), b("pc-b");
    a.write_table("pinyin/freq", freq_table({{"ni 你", 3}}));
    for (int pass = 0; pass < 2; ++pass) {
      for (LearnDevice* d : {&a, &b}) {
        d->context.now += 60;
        ASSERT_TRUE(d->round(fresh));
      }
    }
    ASSERT_EQ(b.rows("pinyin/freq"), (Rows{{"ni\t你", "3|1"}}));

    // Replaces the whole file after B has already held A's row. Without that earlier agreement, a
    // missing row could not be mistaken for a removal and the case would prove little.
    b.write_table("pinyin/freq", c.text);
    std::vector<std::string> warnings;
    for (int pass = 0; pass < 2; ++pass) {
      // B now goes first, so its edit is published before A's round in the same pass.
      for (LearnDevice* d : {&b, &a}) {
        d->context.now += 60;
        auto outcome = d->round(fresh);
        ASSERT_TRUE(outcome) << d->context.device_id << ": " << outcome.error();
        // Only B's table was edited, so only its warnings tell whether the unreadable text was
        // noticed.
        if (d == &b) warnings.insert(warnings.end(), outcome->warnings.begin(), outcome->warnings.end());
      }
    }
    // For an unreadable table the text must match byte for byte, and A keeps its row: a table that
    // cannot be read does not count as one whose rows were removed.
    if (!c.rows) {
      EXPECT_EQ(b.table_text("pinyin/freq"), c.text);
      EXPECT_FALSE(warnings.empty());
      EXPECT_EQ(a.rows("pinyin/freq"), (Rows{{"ni\t你", "3|1"}}));
    } else {
      EXPECT_EQ(b.rows("pinyin/freq"), *c.rows);
      EXPECT_EQ(a.rows("pinyin/freq"), *c.rows);
      // Chosen by the case's name, so renaming the case above without this line would silently
      // drop both checks.
      if (c.name == "bad lines and comments between rows") {
        const std::string text = b.table_text("pinyin/freq");
        EXPECT_NE(text.find("broken line\n"), std::string::npos) << text;
        EXPECT_NE(text.find("# a note\n"), std::string::npos) << text;
      }
    }
  }
}

// A folder where a table was is that group's problem alone: the other groups are still rebuilt
// and the round finishes, with a warning for the group that waits.
TEST_F(LearnBadInput, ATableThatIsAFolderHoldsBackOnlyItsOwnGroup) {
  LearnDevice a("pc-a"), b("pc-b");
  std::filesystem::create_directories(a.context.userdata_dir / "data" / "wubi");
  std::filesystem::create_directories(b.context.userdata_dir / "data" / "wubi");
  a.write_table("pinyin/freq", freq_table({{"ni 你", 3}}));
  a.write_table("wubi/freq", freq_table({{"wq 你", 1}}));
  settle({&a, &b});
  ASSERT_EQ(b.rows("wubi/freq"), (Rows{{"wq\t你", "1|1"}}));

  std::filesystem::remove(b.table_path("pinyin/freq"));
  // The inner folder keeps the directory from being empty, so a plain remove would fail on it, and
  // the check further down would notice a recursive one.
  std::filesystem::create_directories(b.table_path("pinyin/freq") / "inside");
  a.write_table("wubi/freq", freq_table({{"wq 你", 4}}));
  settle({&a, &b});
  EXPECT_EQ(b.rows("wubi/freq"), (Rows{{"wq\t你", "4|1"}}));
  EXPECT_TRUE(std::filesystem::is_directory(b.table_path("pinyin/freq") / "inside"));
  // A still has its row, so the table that went missing on B was not passed on as a removal.
  EXPECT_EQ(a.rows("pinyin/freq"), (Rows{{"ni\t你", "3|1"}}));
  // With everything settled, one more round must give exactly one warning. The blocked group goes
  // on reporting itself each round, and the wubi group adds nothing.
  const std::vector<std::string> warnings = round(b);
  ASSERT_EQ(warnings.size(), 1u);
  // Only the start of the message is compared, up to the path and the colon; the text after that
  // is left open.
  EXPECT_TRUE(warnings[0].starts_with("读取 " + utils::display_path(b.table_path("pinyin/freq")) + " 失败: "))
      << warnings[0];
}

}  // namespace
}  // namespace drel::sync
