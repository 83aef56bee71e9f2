/*
 * Checks the text form of contributions in two ways: fixed tables pin exact bytes, accepted
 * spellings and error messages, and seeded random texts compare the row-limited functions with the
 * whole-text ones. The whole-text path is the oracle: a full parse or walk is filtered to the
 * asked rows, or a full contribution is edited and formatted, and the partial result must match
 * it. RandomContributionText makes the texts and row sets, and replaced_whole, entry_text and
 * walked turn outcomes into strings that compare in one step. Two of the random tests also count
 * the rounds that got as far as the real comparison.
 */
#include "drel-sync/learn/contribution.h"

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <set>

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

// Gives "parsed" on success and the logged error text otherwise, so accepted and refused inputs
// can stand in the same table of expected strings.
std::string error_of(LearnKind kind, std::string_view text) {
  auto parsed = parse_contribution(kind, text);
  return parsed ? std::string("parsed") : log_text(parsed.error());
}

TEST(Contribution, RoundTripsATempContribution) {
  Contribution c = empty_contribution(LearnKind::Temp);
  c.epoch = Stamp{3, "pc-1"};
  // The map key is the normalised row ("nihao" for a temp row), while Upsert::key keeps "ni hao"
  // as written, and it is that spelling the text must carry. The initialiser lists the extras
  // before the count, but the line has the count first: 12, then 5 and 1700.
  c.upserts[normalize_row_key(LearnKind::Temp, "ni hao", "你好")] =
      Upsert{"ni hao", "你好", {7, "pc-1"}, {"5", "1700"}, 12};
  // The stamp's text holds a colon itself: "9:pc-2:x" must come back as gen 9 and text "pc-2:x",
  // so only the first colon separates.
  c.removals[RowKey{"zai", "在"}] = Removal{"zai", "在", {9, "pc-2:x"}};
  const std::string text = format_contribution(c);
  EXPECT_EQ(text,
            "#drel-learn 1 temp epoch=3:pc-1\n"
            "+\tni hao\t你好\t7:pc-1\t12\t5\t1700\n"
            "-\tzai\t在\t9:pc-2:x\n");
  auto back = parse_contribution(LearnKind::Temp, text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

TEST(Contribution, EmptyContributionAndHeaderOnly) {
  EXPECT_EQ(format_contribution(empty_contribution(LearnKind::Freq)), "#drel-learn 1 freq epoch=0\n");
  // A header is complete with no line end, with LF or with CR LF, though format_contribution
  // writes LF alone.
  for (std::string_view text :
       {"#drel-learn 1 freq epoch=0", "#drel-learn 1 freq epoch=0\n", "#drel-learn 1 freq epoch=0\r\n"}) {
    auto parsed = parse_contribution(LearnKind::Freq, text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, empty_contribution(LearnKind::Freq));
  }
}

TEST(Contribution, HeaderAndVersionErrors) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Fields are parted by exactly one space, so a doubled or trailing space counts as no header at
  // all. The version is read as a number before it is judged: 4294967295 still fits 32 bits and is
  // merely too new, while 4294967296 overflows and is an invalid number. A kind mismatch names the
  // kind found in the text.
  const Case cases[] = {
      {"#drel-learn  1 freq epoch=0\n", "贡献文件格式错误：缺少文件头"},
      {"#drel-learn 1 freq epoch=0 \n", "贡献文件格式错误：缺少文件头"},
      {"drel-learn 1 freq epoch=0\n", "贡献文件格式错误：缺少文件头"},
      {"", "贡献文件格式错误：缺少文件头"},
      {"#drel-learn 0 freq epoch=0\n", "parsed"},
      {"#drel-learn +1 freq epoch=0\n", "parsed"},
      {"#drel-learn 2 freq epoch=0\n", "贡献文件版本高于本程序支持"},
      {"#drel-learn 4294967295 freq epoch=0\n", "贡献文件版本高于本程序支持"},
      {"#drel-learn 4294967296 freq epoch=0\n", "贡献文件格式错误：版本号无效"},
      {"#drel-learn -1 freq epoch=0\n", "贡献文件格式错误：版本号无效"},
      {"#drel-learn v1 freq epoch=0\n", "贡献文件格式错误：版本号无效"},
      {"#drel-learn 1 temp epoch=0\n", "贡献文件格式错误：种类不符：temp"},
      {"#drel-learn 1 freq epoch:0\n", "贡献文件格式错误：epoch 无效"},
      {"#drel-learn 1 freq epoch=5:\n", "贡献文件格式错误：epoch 无效"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(LearnKind::Freq, c.text), c.error) << c.text;
}

TEST(Contribution, Stamps) {
  EXPECT_EQ(parse_stamp("0"), Stamp{});
  // Gen 0 with a text is a stamp of its own, distinct from the null stamp, so stamp_text has to
  // write it as "0:pc" and not shorten it to "0".
  EXPECT_EQ(parse_stamp("0:pc"), (Stamp{0, "pc"}));
  EXPECT_EQ(parse_stamp("+5:pc"), (Stamp{5, "pc"}));
  EXPECT_EQ(parse_stamp("5:a:b"), (Stamp{5, "a:b"}));
  EXPECT_EQ(parse_stamp("18446744073709551615:x"), (Stamp{18446744073709551615ull, "x"}));
  // A bare number is accepted only as "0"; other gens need a colon and a non-empty text after it.
  // 18446744073709551616 is one more than a 64-bit gen can hold and must be refused, not wrapped
  // to 0.
  for (std::string_view bad : {"5:", ":pc", "-5:pc", "18446744073709551616:pc", "1", "+:x", "5", "a:b", ""}) {
    EXPECT_EQ(parse_stamp(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(stamp_text(Stamp{0, "pc"}), "0:pc");
  EXPECT_EQ(stamp_text(Stamp{}), "0");
  // Gen decides first, so {6, ""} is above {5, "z"}. With equal gens the texts compare byte by
  // byte, and a prefix such as "a" comes before "ab".
  EXPECT_LT((Stamp{5, "a"}), (Stamp{5, "ab"}));
  EXPECT_LT((Stamp{5, "z"}), (Stamp{6, ""}));
}

TEST(Contribution, LineErrorsCountEveryLine) {
  struct Case {
    std::string_view body;
    std::string_view error;
  };
  const Case cases[] = {
      {"+\tni\t你\t1:a\t3\t9\n\n*\tx\n", "贡献文件格式错误：第 4 行类型未知"},
      {" \n", "贡献文件格式错误：第 2 行类型未知"},
      {"+\tni\t你\t1:a\t3\n", "贡献文件格式错误：第 2 行列数不符"},
      {"-\tni\t你\t1:a\t3\n", "贡献文件格式错误：第 2 行列数不符"},
      {"-\tni\t你\tx\n", "贡献文件格式错误：第 2 行世代无效"},
      {"+\tni\t你\t1:a\t 3\t9\n", "贡献文件格式错误：第 2 行计数无效"},
      {"+\tni\t你\t1:a\t\t9\n", "贡献文件格式错误：第 2 行计数无效"},
      {"+\tni\t你\t1:a\t-1\t9\n", "贡献文件格式错误：第 2 行计数无效"},
      {"+\tni\t你\t1:a\t18446744073709551616\t9\n", "贡献文件格式错误：第 2 行计数无效"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(LearnKind::Freq, "#drel-learn 1 freq epoch=0\n" + std::string(c.body)), c.error) << c.body;
  }
}

TEST(Contribution, LaterLinesReplaceEarlierOnesOfTheSameRow) {
  // "ni hao" and "nihao" normalise to the same temp row, so the second line replaces the whole
  // first entry: count, extras and written key. The removal of that row is held in its own map and
  // does not take the upsert away. The count "+3" shows that a leading plus is accepted.
  auto parsed = parse_contribution(LearnKind::Temp,
                                   "#drel-learn 1 temp epoch=0\r\n"
                                   "+\tni hao\t你好\t1:a\t+3\t1\t2\r\n"
                                   "+\tnihao\t你好\t2:a\t18446744073709551615\t4\t5\r\n"
                                   "-\tni hao\t你好\t3:a\r\n");
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->upserts.size(), 1u);
  // Looked up by the normalised row; at() throws if the entry was stored under the key as written.
  const Upsert& u = parsed->upserts.at(RowKey{"nihao", "你好"});
  EXPECT_EQ(u.key, "nihao");
  EXPECT_EQ(u.count, 18446744073709551615ull);
  EXPECT_EQ(u.extras, (std::vector<std::string>{"4", "5"}));
  EXPECT_EQ(parsed->removals.at(RowKey{"nihao", "你好"}).stamp, (Stamp{3, "a"}));
}

// A last field read with a CR still on it would be written back without that CR's line end
// and read differently on the next device: what is read must write back the same.
TEST(Contribution, ALastFieldKeepsNoTrailingCr) {
  // Covers each place a line can end: the header's epoch with and without an LF, an upsert's last
  // extra, and a removal's stamp. Each has more CRs than the one belonging to a CR LF.
  struct Case {
    std::string text;
    Stamp epoch;
  } cases[] = {
      {"#drel-learn 1 temp epoch=1:a\r\r\n", Stamp{1, "a"}},
      {"#drel-learn 1 temp epoch=1:a\r\r", Stamp{1, "a"}},
      {"#drel-learn 1 temp epoch=0\n+\tk\tt\t2:b\t3\tx\ty\r\r\n-\tr\ts\t4:c\r\r\r\n", Stamp{}},
  };
  for (const auto& c : cases) {
    auto read = parse_contribution(LearnKind::Temp, c.text);
    ASSERT_TRUE(read) << c.text;
    EXPECT_EQ(read->epoch, c.epoch);
    // For the two header-only cases the maps are empty and these loops check nothing; the third
    // case is the one that reaches them.
    for (const auto& [id, upsert] : read->upserts) EXPECT_EQ(upsert.extras.back(), "y");
    for (const auto& [id, removal] : read->removals) EXPECT_EQ(removal.stamp, (Stamp{4, "c"}));
    // Reading, writing and reading again must settle at once: the same contribution, and the same
    // bytes on the second write.
    const std::string written = format_contribution(*read);
    auto again = parse_contribution(LearnKind::Temp, written);
    ASSERT_TRUE(again) << written;
    EXPECT_EQ(*again, *read) << c.text;
    EXPECT_EQ(format_contribution(*again), written);
  }
}

// The whole contribution with its entries of `rows` replaced by those of `entries`, formatted.
std::string replaced_whole(Contribution whole, const std::set<RowKey>& rows, const Contribution& entries) {
  // Both kinds are erased for each row before anything is put in, so a row listed in `rows` but
  // absent from `entries` ends up deleted, and a row changing from upsert to removal leaves no old
  // upsert behind. `whole` is taken by value, so the caller's contribution stays as it was.
  for (const RowKey& row : rows) {
    whole.upserts.erase(row);
    whole.removals.erase(row);
  }
  for (const auto& [row, upsert] : entries.upserts) whole.upserts.insert_or_assign(row, upsert);
  for (const auto& [row, removal] : entries.removals) whole.removals.insert_or_assign(row, removal);
  return format_contribution(whole);
}

TEST(ContributionRowsReplaced, WriteWhatTheWholeContributionWouldGive) {
  // A fixed seed makes each run draw the same sequence, so a failing round can be repeated.
  std::mt19937 rng(7);
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  // Keys with spaces (normalised away for freq), non-ASCII texts and a long field.
  auto key_of = [](std::uint32_t i) { return (i % 3 == 0 ? "n i" : "ni") + std::to_string(i); };
  auto text_of = [](std::uint32_t i) { return i % 5 == 0 ? std::string(300, 'x') + "字" : "你" + std::to_string(i); };
  for (int round = 0; round < 300; ++round) {
    Contribution whole = empty_contribution(LearnKind::Freq);
    if (pick(3) == 0) whole.epoch = Stamp{5, "pc"};
    std::set<RowKey> rows;
    Contribution entries = empty_contribution(LearnKind::Freq);
    // The epochs must agree, or replace_contribution_rows gives none and the assertion below
    // fails.
    entries.epoch = whole.epoch;
    // About a quarter of the rounds start from an empty contribution. The others hold 1 to 3
    // candidate rows in the first ten rounds and 1 to 40 later, so that edits at the very start
    // and end of a text are common early on.
    const std::uint32_t size = pick(4) == 0 ? 0 : 1 + pick(round < 10 ? 3 : 40);
    for (std::uint32_t i = 0; i < size; ++i) {
      const RowKey row = normalize_row_key(LearnKind::Freq, key_of(i), text_of(i));
      // Gens run from 6 to 8, above the epoch's 5, because a text with an entry older than its
      // epoch is refused for replacement.
      const Stamp stamp{6 + pick(3), pick(2) ? "pc" : "ph"};
      // 0 holds nothing, 1 an upsert, 2 a removal and 3 both; `now` below uses the same code.
      // Together they cover inserting a new row (held 0, now 1), deleting one (held 1, now 0) and
      // turning an upsert into a removal (held 1, now 2).
      const std::uint32_t held = pick(4);
      if (held == 1 || held == 3) whole.upserts[row] = Upsert{key_of(i), text_of(i), stamp, {"1"}, pick(9)};
      if (held == 2 || held == 3) whole.removals[row] = Removal{key_of(i), text_of(i), stamp};
      if (pick(3) != 0) continue;
      rows.insert(row);
      const std::uint32_t now = pick(4);
      if (now == 1 || now == 3) entries.upserts[row] = Upsert{key_of(i), text_of(i), {9, "pc"}, {"2"}, pick(9)};
      if (now == 2 || now == 3) entries.removals[row] = Removal{key_of(i), text_of(i), {9, "pc"}};
    }
    const std::string text = format_contribution(whole);
    // The text comes straight from format_contribution, so a result is required here; giving none
    // is not an acceptable way out.
    auto replaced = replace_contribution_rows(LearnKind::Freq, text, rows, entries);
    ASSERT_TRUE(replaced) << text;
    EXPECT_EQ(*replaced, replaced_whole(whole, rows, entries)) << text;
  }
}

TEST(ContributionRowsReplaced, ATextNotAsWrittenHereIsLeftToTheWholeParse) {
  const std::string head = "#drel-learn 1 freq epoch=5:pc\n";
  const std::string a = "+\ta\t阿\t6:pc\t1\t0\n";
  const std::string b = "+\tb\t波\t6:pc\t1\t0\n";
  const std::string gone = "-\tc\t次\t6:pc\n";
  Contribution entries = empty_contribution(LearnKind::Freq);
  entries.epoch = Stamp{5, "pc"};
  const std::set<RowKey> rows{RowKey{"a", "阿"}};
  // The well-formed text is accepted first, which shows that each refusal below comes from its own
  // change and not from the shared pieces. `entries` holds nothing for row a, so this call amounts
  // to deleting it.
  ASSERT_TRUE(replace_contribution_rows(LearnKind::Freq, head + a + b + gone, rows, entries));
  // Several of these parse without error and are refused only because writing them back would give
  // other bytes: "01" would become "1", CR LF would become LF, and version 0 would become 1.
  const std::string cases[] = {
      head + b + a,                             // out of order
      head + a + a + b,                         // a row twice
      head + gone + a,                          // a removal before an upsert
      head + "+\ta\t阿\t4:pc\t1\t0\n" + b,      // older than the epoch
      head + "+\ta\t阿\t6:pc\t01\t0\n",         // a count not written so
      head + "\n" + a,                          // a blank line
      "#drel-learn 1 freq epoch=5:pc\r\n" + a,  // CR LF
      "#drel-learn 0 freq epoch=5:pc\n" + a,    // an older version
      "#drel-learn 1 freq epoch=4:pc\n" + a,    // another epoch
      head + "+\ta\t阿\t6:pc\t1\t0",            // no last line end
      head + "+\ta\t阿\tbad\t1\t0\n",           // does not parse
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(replace_contribution_rows(LearnKind::Freq, text, rows, entries)) << text;
  }
  // The header names freq, so asking for temp is refused even though the lines are in order.
  EXPECT_FALSE(replace_contribution_rows(LearnKind::Temp, head + a, rows, entries));
}

// Random contribution texts as they may arrive from elsewhere: rows out of order and repeated,
// keys a freq or temp row normalises (spaces, an ideographic space), plain, non-ASCII or long
// keys, CR LF and blank lines, and now and then a damaged line.
class RandomContributionText {
 public:
  explicit RandomContributionText(unsigned seed) : rng_(seed) {}
  // Gives 0 to n - 1; n must not be zero, since it is the divisor.
  std::uint32_t pick(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }

  // The remainder picks one of the seven shapes and the quotient the number after it: i = 9 gives
  // shape 2 and number 1, that is "ni", an ideographic space and "1". The same i gives the same
  // key each time, which lets rows_of ask for rows that make has written.
  std::string key(std::uint32_t i) {
    static const std::string kShapes[] = {"ni", "n i", "ni\u3000", "你", "k\x01", "a b c", std::string(300, 'q')};
    return kShapes[i % std::size(kShapes)] + std::to_string(i / std::size(kShapes));
  }
  std::string text(std::uint32_t i) { return i % 4 == 0 ? std::string(200, 'x') + "字" : "字" + std::to_string(i % 3); }

  std::string make(LearnKind kind, std::uint32_t rows) {
    // The epoch is null in about two rounds of three, else "2:pc". Entry gens start at 1, so some
    // entries are older than that epoch, a case the replacement must refuse.
    std::string out = "#drel-learn 1 " + std::string(learn_kind_name(kind)) + " epoch=" + (pick(3) ? "0" : "2:pc") +
                      (pick(8) ? "\n" : "\r\n");
    const std::uint32_t lines = pick(4) == 0 ? 0 : 1 + pick(30);
    for (std::uint32_t n = 0; n < lines; ++n) {
      // Indexes are drawn with repeats and in no order, so a small `rows` with up to 30 lines
      // gives many lines for the same row.
      const std::uint32_t i = pick(rows);
      std::string line = pick(3) ? "+\t" : "-\t";
      line += key(i) + "\t" + text(i) + "\t" + std::to_string(1 + pick(5)) + ":" + (pick(2) ? "pc" : "ph");
      const bool damage = pick(40) == 0;
      if (line.front() == '+') {
        // A damaged upsert can carry this count and a second damage from damaged() too; the
        // readers compared must then agree on which error they report.
        line += "\t" + (damage && pick(2) ? std::string("-1") : std::to_string(pick(9)));  // a count that does not read
        // Temp rows have two extra columns and the other kinds one; a wrong number would make each
        // upsert line a column error.
        line += kind == LearnKind::Temp ? "\t7\t1700" : "\t1";
      }
      if (damage) line = damaged(line);
      out += line + (pick(8) ? "\n" : "\r\n");
      if (pick(15) == 0) out += "\n";
    }
    return out;
  }

  std::set<RowKey> rows_of(LearnKind kind, std::uint32_t rows) {
    std::set<RowKey> out;
    // The set is empty about one time in five. Otherwise up to five draws are made, and fewer rows
    // remain when the same index comes up twice.
    const std::uint32_t size = pick(5) == 0 ? 0 : 1 + pick(5);
    for (std::uint32_t n = 0; n < size; ++n) {
      const std::uint32_t i = pick(rows + 2);  // now and then a row no line holds
      out.insert(normalize_row_key(kind, key(i), text(i)));
    }
    return out;
  }

 private:
  std::string damaged(const std::string& line) {
    switch (pick(4)) {
      case 0: return "*" + line.substr(1);                          // an unknown line type
      case 1: return line + "\textra";                              // a field too many
      // The line starts with its type and a tab, so searching from position 2 finds the tab after
      // the key. The type, the key and "x" remain: three fields, too few for either type.
      case 2: return line.substr(0, line.find('\t', 2) + 1) + "x";  // too few fields
      default: {
        std::string no_stamp = line;  // a stamp that does not read
        // Keys and texts made here have no colon, so the first one found is the stamp's, and
        // "3:pc" turns into "3;pc".
        const std::size_t at = no_stamp.find(':');
        return no_stamp.replace(at, 1, ";");
      }
    }
  }
  // Shared by all the draws, so adding, dropping or moving a pick changes every later text made
  // from the same seed.
  std::mt19937 rng_;
};

// Puts the row in front of the formatted entry, so a comparison covers the normalised row as well
// as the fields. Temp is used for each entry whatever kind it came from; the header is then the
// same on both sides and cannot cause a difference.
std::string entry_text(const RowKey& row, const Upsert* upsert, const Removal* removal) {
  Contribution one = empty_contribution(LearnKind::Temp);
  if (upsert) one.upserts[row] = *upsert;
  if (removal) one.removals[row] = *removal;
  return row.first + "|" + row.second + "|" + format_contribution(one);
}

// The entries a walk hands over, in order, then its epoch or error.
std::vector<std::string> walked(const LearnResult<Stamp>& epoch, std::vector<std::string> entries) {
  // The outcome goes last, so one comparison of two lists covers the entries, their order and how
  // the walk ended.
  entries.push_back(epoch ? "epoch " + stamp_text(*epoch) : "error " + log_text(epoch.error()));
  return entries;
}

TEST(ContributionRowsWalked, HandOverTheEntriesOfThoseRowsAsTheWholeWalkDoesWithItsErrors) {
  RandomContributionText random(11);
  for (int round = 0; round < 3000; ++round) {
    const LearnKind kind = std::array{LearnKind::Freq, LearnKind::Temp, LearnKind::Assoc}[round % 3];
    // The first 100 rounds use at most 3 different rows, which makes repeats dense; later ones use
    // up to 40.
    const std::uint32_t rows = 1 + random.pick(round < 100 ? 3 : 40);
    const std::string text = random.make(kind, rows);
    const std::set<RowKey> wanted = random.rows_of(kind, rows);

    std::vector<std::string> whole;
    std::vector<std::string> only;
    auto epoch = walk_contribution(
        kind, text,
        [&](RowKey&& row, Upsert&& upsert) {
          if (wanted.contains(row)) whole.push_back(entry_text(row, &upsert, nullptr));
        },
        [&](RowKey&& row, Removal&& removal) {
          if (wanted.contains(row)) whole.push_back(entry_text(row, nullptr, &removal));
        });
    auto only_epoch = walk_contribution_rows(
        kind, text, wanted, [&](RowKey&& row, Upsert&& upsert) { only.push_back(entry_text(row, &upsert, nullptr)); },
        [&](RowKey&& row, Removal&& removal) { only.push_back(entry_text(row, nullptr, &removal)); });
    // Entries handed over before an error count too: both walks must have passed on the same ones
    // and then stopped with the same error.
    ASSERT_EQ(walked(only_epoch, only), walked(epoch, whole)) << text;

    // The parse of those rows is the whole parse with the other rows' entries left out.
    auto parsed = parse_contribution(kind, text);
    auto parsed_rows = parse_contribution_rows(kind, text, wanted);
    ASSERT_EQ(parsed.has_value(), parsed_rows.has_value()) << text;
    if (!parsed) {
      EXPECT_EQ(log_text(parsed_rows.error()), log_text(parsed.error())) << text;
      continue;
    }
    std::erase_if(parsed->upserts, [&](const auto& entry) { return !wanted.contains(entry.first); });
    std::erase_if(parsed->removals, [&](const auto& entry) { return !wanted.contains(entry.first); });
    EXPECT_EQ(*parsed_rows, *parsed) << text;
  }
}

// Any text, written here or not: the rows are replaced where the whole contribution would
// write back as that very text under the entries' epoch, and only there.
TEST(ContributionRowsReplaced, AnyTextIsReplacedExactlyWhereItIsAsWrittenHere) {
  RandomContributionText random(12);
  int replaced_count = 0;
  for (int round = 0; round < 4000; ++round) {
    const LearnKind kind = std::array{LearnKind::Freq, LearnKind::Temp, LearnKind::Assoc}[round % 3];
    const std::uint32_t rows = 1 + random.pick(round < 100 ? 3 : 40);
    std::string text = random.make(kind, rows);
    auto parsed = parse_contribution(kind, text);
    // Written here, then at times changed where only the text's form moves.
    if (parsed && random.pick(2)) {
      text = format_contribution(*parsed);
      // Each pair keeps the meaning and moves only the spelling: a count 3 becomes "03" or "+3", a
      // gen 3 becomes "03" or "+3", a line end gains a CR, or a blank line goes before an upsert.
      const std::string changes[][2] = {{":pc\t", ":pc\t0"}, {":pc\t", ":pc\t+"}, {"\t3:", "\t03:"},
                                        {"\t3:", "\t+3:"},   {"\n", "\r\n"},      {"\n+", "\n\n+"}};
      if (random.pick(3) == 0) {
        const auto& change = changes[random.pick(std::size(changes))];
        // The search starts at the header's line end, so the header's fields stay as they are,
        // though its LF can be the one changed. When nothing matches, the text stays as
        // format_contribution wrote it.
        const std::size_t at = text.find(change[0], text.find('\n'));
        if (at != std::string::npos) text.replace(at, change[0].size(), change[1]);
      }
    }
    const std::set<RowKey> wanted = random.rows_of(kind, rows);
    Contribution entries = empty_contribution(kind);
    // A quarter of the rounds take {2, "pc"} regardless of the text. That can still equal the
    // text's epoch, so the expected outcome is worked out below and not assumed from this draw.
    entries.epoch = random.pick(4) ? (parsed ? parsed->epoch : Stamp{}) : Stamp{2, "pc"};
    for (const RowKey& row : wanted) {
      if (random.pick(2)) entries.upserts[row] = Upsert{row.first, row.second, {9, "pc"}, {"5"}, 3};
      // The entry was built with one extra; a temp row needs two to be written as a line that
      // reads.
      if (kind == LearnKind::Temp && entries.upserts.contains(row)) entries.upserts[row].extras = {"7", "1"};
    }
    // Parsed again because the text may have been rewritten or altered since `parsed` was taken.
    auto whole = parse_contribution(kind, text);
    // Equal bytes are not enough: format_contribution can write entries older than the epoch back
    // unchanged, so those need their own check.
    const bool as_written =
        whole && whole->epoch == entries.epoch && format_contribution(*whole) == text &&
        std::ranges::none_of(whole->upserts, [&](const auto& e) { return e.second.stamp < entries.epoch; }) &&
        std::ranges::none_of(whole->removals, [&](const auto& e) { return e.second.stamp < entries.epoch; });
    auto replaced = replace_contribution_rows(kind, text, wanted, entries);
    ASSERT_EQ(replaced.has_value(), as_written) << text;
    if (!replaced) continue;
    ++replaced_count;
    EXPECT_EQ(*replaced, replaced_whole(*whole, wanted, entries)) << text;
  }
  // Most of the value lies in comparing replaced texts; this fails if the generator drifts to
  // texts that are nearly all refused.
  EXPECT_GT(replaced_count, 500);
}

// Which texts a search may be made in: every line an entry with a bare LF, upserts first, each
// kind's rows strictly ascending (spaces a freq key drops count as dropped).
TEST(ContributionLayout, IsFoundOnlyForTextsWhoseLinesStandInRowOrder) {
  const std::string head = "#drel-learn 1 freq epoch=5:pc\n";
  const std::string a = "+\ta\t阿\t6:pc\t1\t0\n";
  const std::string b = "+\tb\t波\t6:pc\t1\t0\n";
  const std::string spaced_b = "+\t b\t波\t6:pc\t1\t0\n";
  const std::string gone = "-\tc\t次\t6:pc\n";
  // Same row as `a`, but a removal. Order is judged within each kind, so this row may follow b's
  // upsert as the first removal.
  const std::string gone_a = "-\ta\t阿\t6:pc\n";
  struct Case {
    std::string text;
    bool laid_out;
  };
  // Each text here parses; only the layout differs. The rule is looser than the one for replacing
  // rows: a CR LF after the header, or a header with no line end, still has a layout.
  const Case cases[] = {
      {head, true},
      {"#drel-learn 1 freq epoch=5:pc", true},
      {head + a + b + gone_a + gone, true},
      {"#drel-learn 1 freq epoch=5:pc\r\n" + a, true},  // the header's line end is not searched
      {head + gone, true},
      {head + b + a, false},                       // out of order
      {head + a + spaced_b + b, false},            // a row twice, once with a space freq drops
      {head + gone + a, false},                    // a removal before an upsert
      {head + gone + gone_a, false},               // removals out of order
      {head + "\n" + a, false},                    // a blank line
      {head + a + "\n", false},                    // a blank line at the end
      {head + "\n", false},                        // a blank line after the header
      {head + "+\ta\t阿\t6:pc\t1\t0\r\n", false},  // CR LF
      {head + "+\ta\t阿\t6:pc\t1\t0", false},      // no last line end
  };
  for (const Case& c : cases) {
    std::optional<ContributionLayout> layout;
    auto parsed = parse_contribution_rows(LearnKind::Freq, c.text, {RowKey{"a", "阿"}}, layout);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(layout.has_value(), c.laid_out) << c.text;
  }
  std::optional<ContributionLayout> layout;
  // The second line has too few fields, so the parse fails after one good entry, and no layout may
  // be left from the part already read.
  EXPECT_FALSE(parse_contribution_rows(LearnKind::Freq, head + a + "+\tb\n", {}, layout));
  EXPECT_FALSE(layout) << "a text that does not parse has none";
}

// Random texts, as they may arrive or as written here: where a layout is found, the search for
// any rows gives what the walk over every line gives, whether the text is at hand or read a
// few bytes at a time.
TEST(ContributionLayout, ASearchFindsWhatTheWholeWalkFinds) {
  RandomContributionText random(13);
  int laid_out = 0;
  for (int round = 0; round < 4000; ++round) {
    const LearnKind kind = std::array{LearnKind::Freq, LearnKind::Temp, LearnKind::Assoc}[round % 3];
    const std::uint32_t rows = 1 + random.pick(round < 100 ? 3 : 40);
    std::string text = random.make(kind, rows);
    auto whole = parse_contribution(kind, text);
    // Random texts are seldom in row order, so half of those that parse are rewritten in the
    // written form to give the search enough to work on.
    if (whole && random.pick(2)) text = format_contribution(*whole);
    const std::set<RowKey> wanted = random.rows_of(kind, rows);
    std::optional<ContributionLayout> layout;
    auto parsed = parse_contribution_rows(kind, text, wanted, layout);
    auto oracle = parse_contribution_rows(kind, text, wanted);
    ASSERT_EQ(parsed.has_value(), oracle.has_value()) << text;
    if (!parsed) continue;
    EXPECT_EQ(*parsed, *oracle) << text;
    if (whole && format_contribution(*whole) == text) {
      EXPECT_TRUE(layout) << "a text written here has one\n" << text;
    }
    if (!layout) continue;
    ++laid_out;
    // The layout describes the text and not the rows it was read for, so it must serve a second,
    // unrelated set just as well.
    for (const std::set<RowKey>& asked : {wanted, random.rows_of(kind, rows)}) {
      auto expected = parse_contribution_rows(kind, text, asked);
      ASSERT_TRUE(expected);
      EXPECT_EQ(find_contribution_rows(kind, text, *layout, asked), *expected) << text;
      // Read as a file is, a piece at a time, and never more than asked for.
      std::string piece;
      auto pieces = [&](std::size_t from, std::size_t to) -> std::optional<std::string_view> {
        EXPECT_LE(from, to);
        EXPECT_LE(to, text.size());
        // Each call overwrites the buffer behind the view given before, as TextPieces allows, so
        // the search has to be finished with a piece, or have copied it, before asking for the
        // next.
        piece = text.substr(from, to - from);
        return piece;
      };
      EXPECT_EQ(find_contribution_rows(kind, pieces, *layout, asked), *expected) << text;
    }
  }
  EXPECT_GT(laid_out, 1000);
}

TEST(ContributionLayout, ASearchThatCannotReadOrFindsAnotherTextGivesNone) {
  const std::string text =
      "#drel-learn 1 freq epoch=5:pc\n+\ta\t阿\t6:pc\t1\t0\n+\tb\t波\t6:pc\t1\t0\n-\tc\t次\t6:pc\n";
  const std::set<RowKey> rows{RowKey{"b", "波"}};
  std::optional<ContributionLayout> layout;
  ASSERT_TRUE(parse_contribution_rows(LearnKind::Freq, text, rows, layout));
  ASSERT_TRUE(layout);
  auto unreadable = [](std::size_t, std::size_t) -> std::optional<std::string_view> { return std::nullopt; };
  EXPECT_FALSE(find_contribution_rows(LearnKind::Freq, unreadable, *layout, rows));
  // Cuts the last five bytes, "6:pc" and its LF, so the removal line stops short of its stamp
  // while the layout still gives the old size.
  const std::string shorter = text.substr(0, text.size() - 5);
  auto short_read = [&](std::size_t from, std::size_t to) -> std::optional<std::string_view> {
    // A start past the end would make substr throw, so it is clamped; the result is then a short
    // or empty piece, as from a file that has shrunk.
    return std::string_view(shorter).substr(std::min(from, shorter.size()), to - from);
  };
  EXPECT_FALSE(find_contribution_rows(LearnKind::Freq, short_read, *layout, {RowKey{"c", "次"}}));
  // Another text of the same size: an upsert line where the layout has the removals.
  std::string moved = text;
  // One byte is exchanged for another, so every offset in the layout still fits and only the line
  // type can tell. The pattern includes the tab and key because a bare "-" would match inside the
  // header.
  moved[moved.find("-\tc")] = '+';
  EXPECT_FALSE(find_contribution_rows(LearnKind::Freq, moved, *layout, {RowKey{"c", "次"}}));
}

}  // namespace
}  // namespace drel::sync
