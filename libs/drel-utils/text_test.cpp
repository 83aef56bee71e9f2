/*
 * Pins the exact bytes the text helpers return for small literals: line-end normalization, line
 * splitting, trimming, and UTF-8 checks and cuts. The tests share no state and can run in any
 * order. Results that are views point into their input, so each check finishes while that input is
 * still alive.
 */
#include "drel-utils/text.h"

#include <gtest/gtest.h>

namespace drel::utils {
namespace {

TEST(NormalizeText, UnchangedTextsAreNotCopied) {
  for (std::string_view input : {"", "a\nb\n", "a\r\nb\r\n", "\r\n"}) {
    NormalizedText out = normalize_text(input);
    EXPECT_FALSE(out.copied()) << input;
    // Equal text would also pass for a copy; equal data pointers show that the result views the
    // caller's own bytes.
    EXPECT_EQ(out.text().data(), input.data());
    EXPECT_EQ(out.text(), input);
  }
}

TEST(NormalizeText, LoneCarriageReturnsBecomeLineFeeds) {
  struct Case {
    std::string_view input, expected;
  } cases[] = {
      {"a\rb", "a\nb"}, {"a\r\nb\rc", "a\nb\nc"},  // the CR LF pair is converted too once a copy is made
      {"a\r", "a\n"},   {"a\r\rb", "a\n\nb"},     {"\r\r\n", "\n\n"},
  };
  // In "\r\r\n" the first CR stands alone and the second belongs to the LF, so three bytes become
  // two line feeds.
  for (const auto& c : cases) {
    NormalizedText out = normalize_text(c.input);
    EXPECT_TRUE(out.copied());
    EXPECT_EQ(out.text(), c.expected);
  }
}

TEST(NormalizeText, ByteOrderMarkOnlyAtTheStart) {
  EXPECT_EQ(normalize_text("\xEF\xBB\xBF").text(), "");
  EXPECT_EQ(normalize_text("\xEF\xBB\xBFx=1\n").text(), "x=1\n");
  // Dropping the mark only moves the start of the view three bytes on, so it needs no copy.
  EXPECT_FALSE(normalize_text("\xEF\xBB\xBFx=1\n").copied());
  EXPECT_EQ(normalize_text("x\xEF\xBB\xBF").text(), "x\xEF\xBB\xBF");
  EXPECT_EQ(normalize_text("\xEF\xBB\xBF\rz").text(), "\nz");
  // Two bytes are too short to hold the mark.
  EXPECT_EQ(normalize_text("\xEF\xBB").text(), "\xEF\xBB");
}

TEST(SplitLines, EndsAtLineFeedAndDropsOneCarriageReturn) {
  EXPECT_EQ(split_lines("a\r\nb\nc"), (std::vector<std::string_view>{"a", "b", "c"}));
  // The last LF ends the second, empty line and does not open a third.
  EXPECT_EQ(split_lines("a\n\n"), (std::vector<std::string_view>{"a", ""}));
  EXPECT_EQ(split_lines("a\r\r\n"), (std::vector<std::string_view>{"a\r"}));
  EXPECT_TRUE(split_lines("").empty());
}

TEST(TrimTrailingSlashes, TrimsWhiteSpaceThenEverySlashAtTheEnd) {
  EXPECT_EQ(trim_trailing_slashes("  https://dav.example/a//  \t"), "https://dav.example/a");
  EXPECT_EQ(trim_trailing_slashes("///"), "");
  EXPECT_EQ(trim_trailing_slashes("/a/b/c"), "/a/b/c");
  EXPECT_EQ(trim_trailing_slashes("\xE3\x80\x80http://x/\xC2\xA0"), "http://x");  // U+3000, U+00A0
  // White space is trimmed once, before the slashes: the last slash goes, and the space it
  // uncovers stays.
  EXPECT_EQ(trim_trailing_slashes("x/ /"), "x/ ");
}

TEST(TrimUnicodeWhitespace, KnowsTheWhiteSpaceSet) {
  // The literal is split because a hex escape takes in every hex digit that follows: "\x83a" would
  // be one escape.
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x83"
                                    "a b\xE2\x80\xA8"),
            "a b");  // U+2003, U+2028
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8B"
                                    "a"),
            "\xE2\x80\x8B"
            "a");  // U+200B is not white space
  EXPECT_EQ(trim_unicode_whitespace(" \xFF "), "\xFF");
  EXPECT_EQ(trim_unicode_whitespace(" \n "), "");
}

TEST(Utf8, ValidityAndDisplayForm) {
  EXPECT_TRUE(is_valid_utf8("词库/a.txt"));
  EXPECT_FALSE(is_valid_utf8("a\xFF"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate half
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_EQ(to_valid_utf8("a\xFFz"), "a\xEF\xBF\xBDz");
  // The limit counts bytes. "词" takes bytes 3 to 5, so a limit of 3 would cut into it and the
  // whole character is left out.
  EXPECT_EQ(utf8_prefix("ab词", 3), "ab");
  EXPECT_EQ(utf8_prefix("ab词", 5), "ab词");
  EXPECT_EQ(utf8_prefix("ab", 5), "ab");
}

TEST(Utf8, ValidityWhereverASequenceFallsInARunOfAscii) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  for (const Case& c : {Case{"\xC3\xA9", true}, Case{"\xE8\xAF\x8D", true}, Case{"\xF0\x9F\x98\x80", true},
                        Case{"\xFF", false}, Case{"\x80", false}, Case{"\xC3", false}, Case{"\xE8\xAF", false},
                        Case{"\xED\xA0\x80", false}, Case{"\xC0\xAF", false}, Case{"\xF4\x90\x80\x80", false}}) {
    // Lengths 0 to 17 start the sequence at every offset within an 8- or 16-byte block, which
    // matters to a check that passes over ASCII in blocks.
    for (std::size_t before = 0; before < 18; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9}) {
        std::string text = std::string(before, 'a') + std::string(c.bytes) + std::string(after, 'z');
        EXPECT_EQ(is_valid_utf8(text), c.valid) << before << " + " << c.bytes.size() << " + " << after;
      }
    }
  }
}

}  // namespace
}  // namespace drel::utils
