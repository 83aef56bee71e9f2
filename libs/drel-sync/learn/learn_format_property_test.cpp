// Randomised round trips of the two learning text formats. DREL_LEARN_SEEDS sets the number
// of seeds (CI runs the default).
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "drel-sync/learn/contribution.h"
#include "drel-sync/learn/learn_table.h"

namespace drel::sync {
namespace {

// The tests run seeds 0 up to this number less one, and a failure prints its seed. To repeat a
// failing seed, set the variable higher than that seed.
int seeds() {
  const char* env = std::getenv("DREL_LEARN_SEEDS");
  return env ? std::atoi(env) : 200;
}

// Field text as table and contribution lines can hold it: no TAB, LF or CR.
std::string field(std::mt19937_64& rng, bool allow_blank) {
  // Besides plain letters and digits, the pieces include characters that mean something in YAML or
  // start a comment, and U+3000, a white-space character outside ASCII that key normalising drops.
  static const std::vector<std::string> pieces = {"a",  "z",  "ni",           "#", ":", "-", "0", "9",
                                                  "你", "好", "\xE3\x80\x80", ".", "{", "}"};
  std::string out;
  // Zero to four pieces, so empty fields turn up regularly.
  const int length = static_cast<int>(rng() % 5);
  for (int i = 0; i < length; ++i) {
    out += (allow_blank && rng() % 6 == 0) ? " " : pieces[rng() % pieces.size()];
  }
  return out;
}

// Builds a random but valid table head for the kind, varying the line ends, a leading comment, the
// form of the "drel" entry and what follows the closing "...".
std::string head_for(std::mt19937_64& rng, LearnKind kind) {
  const std::string eol = rng() % 3 == 0 ? "\r\n" : "\n";
  std::string cols;
  for (std::string_view c : default_table_columns(kind)) cols += (cols.empty() ? "" : ", ") + std::string(c);
  std::string head = (rng() % 2 ? "# leading" + eol : "") + "---" + eol + "columns: [" + cols + "]" + eol;
  // The first two forms, inline and block, hold a "drel:" mapping where the sync mark can go. The
  // third has none, and the test then expects no mark after the rewrite.
  switch (rng() % 3) {
    case 0: head += "drel: {kind: x, sync: old}" + eol; break;
    case 1: head += "drel:" + eol + "  kind: x" + eol; break;
    default: head += "name: plain" + eol; break;
  }
  head += "...";
  if (rng() % 2) head += eol + "# no comment";
  if (rng() % 4) head += eol;  // sometimes no final line end
  return head;
}

// Parses a table that has only a head, writes random rows into it and parses the result again.
// Rows, kept lines and sync mark must come back as they went in.
TEST(LearnFormatProperty, TablesSurviveARewrite) {
  for (int seed = 0; seed < seeds(); ++seed) {
    std::mt19937_64 rng(static_cast<std::uint64_t>(seed));
    const LearnKind kind = kAllLearnKinds[rng() % kAllLearnKinds.size()];
    const std::string head = head_for(rng, kind);
    // The kept line is added only after a line end; otherwise it would run on from the "..." or
    // from the comment on the last line.
    auto table = parse_learn_table(kind, head + (head.ends_with('\n') && rng() % 2 ? "# kept\n" : ""));
    ASSERT_TRUE(table) << seed;
    TableRows rows;
    const int count = static_cast<int>(rng() % 12);
    for (int i = 0; i < count; ++i) {
      // Counts cover the full range from 0 to 4294967295. The braces fix the order of the random
      // draws from left to right, so a seed gives the same row everywhere.
      TableRow row{field(rng, true), field(rng, false), rng() % 4294967296ull, {}};
      for (std::size_t e = 0; e < extra_columns(kind).size(); ++e) row.extras.push_back(field(rng, false));
      // Two keys with one normal form are one row, and the later replaces the earlier: for freq,
      // "n i" and "ni" with equal text collide. The row itself keeps the key as it was written.
      rows.insert_or_assign(normalize_row_key(kind, row.key, row.text), row);
    }
    std::vector<std::string> warnings;
    const std::string written = format_learn_table(*table, rows, kind, "g/x", "tok" + std::to_string(seed), &warnings);
    auto back = parse_learn_table(kind, written);
    ASSERT_TRUE(back) << seed << "\n" << written;
    ASSERT_TRUE(warnings.empty()) << seed;
    for (auto& [id, row] : rows) {
      // A row whose key is only white space and whose text is empty is still a row.
      ASSERT_TRUE(back->rows.contains(id)) << seed << "\n" << written;
      EXPECT_EQ(back->rows.at(id), row) << seed;
    }
    EXPECT_EQ(back->rows.size(), rows.size()) << seed << "\n" << written;
    EXPECT_EQ(back->kept_lines, table->kept_lines) << seed;
    // Looks at the parsed head rather than at the random choice, so the expectation follows what
    // the table really holds.
    const bool has_mapping = table->head.find("drel:") != std::string::npos;
    EXPECT_EQ(table_sync_mark(written),
              has_mapping ? std::optional<std::string>("tok" + std::to_string(seed)) : std::nullopt)
        << seed << "\n"
        << written;
  }
}

// Formats a random contribution and parses it back; the two must be equal as a whole, epoch and
// extras included.
TEST(LearnFormatProperty, ContributionsRoundTrip) {
  for (int seed = 0; seed < seeds(); ++seed) {
    // The offset gives this test other random streams than the table test, as long as fewer than a
    // million seeds run.
    std::mt19937_64 rng(static_cast<std::uint64_t>(seed) + 1'000'000);
    const LearnKind kind = kAllLearnKinds[rng() % kAllLearnKinds.size()];
    auto stamp = [&] {
      // One stamp in five is the default one. The others mix small numbers with full 64-bit ones,
      // and some device ids contain a ":", which must survive the round trip.
      if (rng() % 5 == 0) return Stamp{};
      return Stamp{rng() % 3 == 0 ? rng() : rng() % 100, "pc-" + std::to_string(rng() % 5) + (rng() % 4 ? "" : ":x")};
    };
    Contribution c = empty_contribution(kind);
    c.epoch = stamp();
    const int count = static_cast<int>(rng() % 10);
    for (int i = 0; i < count; ++i) {
      std::string key = field(rng, true), text = field(rng, false);
      if (rng() % 2) {
        Upsert u{key, text, stamp(), {}, rng() % 3 == 0 ? rng() : rng() % 50};
        for (std::size_t e = 0; e < extra_columns(kind).size(); ++e) u.extras.push_back(field(rng, true));
        c.upserts.insert_or_assign(normalize_row_key(kind, key, text), u);
      } else {
        // Upserts and removals are separate maps, so one row may stand in both, each with its own
        // stamp, and both entries must come back.
        c.removals.insert_or_assign(normalize_row_key(kind, key, text), Removal{key, text, stamp()});
      }
    }
    auto back = parse_contribution(kind, format_contribution(c));
    ASSERT_TRUE(back) << seed << " " << log_text(back.error());
    EXPECT_EQ(*back, c) << seed;
  }
}

}  // namespace
}  // namespace drel::sync
