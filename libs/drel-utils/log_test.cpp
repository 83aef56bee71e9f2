/*
 * Checks the pure line builders against exact strings and the writing path through a captured
 * sink. The builders take the time as an argument, so their cases use fixed seconds and do not
 * depend on the clock. The thread test swaps the process-wide sink and restores it before its
 * local buffer goes away.
 */
#include "drel-utils/log.h"

#include <thread>

#include <gtest/gtest.h>

namespace drel::utils {
namespace {

// The cases sit on calendar edges: the leap day of 2000, a century year that has one, the last
// second of 2099, and 86399 = 23*3600 + 59*60 + 59, the last second of the first day.
TEST(LogTime, CivilDates) {
  struct Case {
    std::uint64_t secs;
    const char* want;
  } cases[] = {
      {0, "1970-01-01 00:00:00"},          {951782400, "2000-02-29 00:00:00"},    {4102444799, "2099-12-31 23:59:59"},
      {1700000000, "2023-11-14 22:13:20"}, {253402300799, "9999-12-31 23:59:59"}, {86399, "1970-01-01 23:59:59"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_log_time(c.secs), c.want) << c.secs;
}

TEST(LogLines, Formats) {
  EXPECT_EQ(sync_log_line(0, "启动"), "1970-01-01 00:00:00 UTC [sync] 启动\n");
  EXPECT_EQ(host_log_line(0, "x"), "1970-01-01 00:00:00Z [extension_host] x\n");
  EXPECT_EQ(library_warning_line("w"), "[drel-sync] w\n");
}

// 1577836800 is 2020-01-01 00:00:00 UTC; the 0 given for a clock before 1970 would fail here.
TEST(LogLines, NowIsAfter2020) { EXPECT_GT(unix_now_secs(), 1577836800u); }

TEST(LogLines, LinesOfThreadsNeverMix) {
  std::string captured;
  // The append takes no lock of its own, so the test relies on the sink being called by one thread
  // at a time.
  set_stderr_sink_for_tests([&](std::string_view bytes) { captured += bytes; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) log_sync(std::string(50, static_cast<char>('a' + t)));
    });
  }
  // All writers must have ended before the sink is reset and the buffer read.
  for (auto& th : threads) th.join();
  set_stderr_sink_for_tests({});
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start < captured.size()) {
    auto end = captured.find('\n', start);
    // Stops the test on a record without its LF; otherwise npos + 1 would wrap to 0 and the loop
    // would start over.
    ASSERT_NE(end, std::string::npos);
    std::string_view line(captured.data() + start, end - start);
    auto text = line.substr(line.find("[sync] ") + 7);
    // Each thread repeats one letter 50 times, so a mixed line shows a foreign letter or a wrong
    // length.
    EXPECT_EQ(text, std::string(50, text[0]));
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 400u);
}

// A text from outside with a line end in it would otherwise write a second, forged record.
TEST(LogLines, ControlCharactersOfTheTextAreEscaped) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"账号 a\n2026-01-01 00:00:00 UTC [sync] 同步完成", "账号 a\\n2026-01-01 00:00:00 UTC [sync] 同步完成"},
      {"cr\rtab\tdel\x7f", "cr\\rtab\\tdel\\x7f"},
      {std::string("nul\0esc\x1b\x01\x1f", 10), "nul\\x00esc\\x1b\\x01\\x1f"},
      {"\\n stays, \xE4\xB8\xAD and \xff too", "\\n stays, \xE4\xB8\xAD and \xff too"},
      // The C1 controls (NEL, CSI and the rest) and the Unicode line and paragraph separators.
      {"nel\xC2\x85"
       "csi\xC2\x9B"
       "2J",
       "nel\\u0085csi\\u009b2J"},
      {"\xC2\x80\xC2\x9F|\xE2\x80\xA8"
       "2026-01-01\xE2\x80\xA9",
       "\\u0080\\u009f|\\u20282026-01-01\\u2029"},
      // Their neighbours, and a lead byte cut off at the end, as they are.
      {"\xC2\xA0\xE2\x80\xA7\xE2\x80\xAA\xE2\x80", "\xC2\xA0\xE2\x80\xA7\xE2\x80\xAA\xE2\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_log_text(c.text), c.want);
    EXPECT_EQ(sync_log_line(0, c.text), "1970-01-01 00:00:00 UTC [sync] " + c.want + "\n");
    EXPECT_EQ(host_log_line(0, c.text), "1970-01-01 00:00:00Z [extension_host] " + c.want + "\n");
    EXPECT_EQ(library_warning_line(c.text), "[drel-sync] " + c.want + "\n");
  }
}

}  // namespace
}  // namespace drel::utils
