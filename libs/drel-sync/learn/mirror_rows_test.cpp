/*
 * Takes the round memo's row reading through a series of file changes and holds each answer
 * against a whole read of the same mirror. The files carry over from step to step, so the layout
 * the memo kept in one step is what the next must find stale or still good. The delta, once
 * written, stays for all later steps, and its k1007 at generation 9 stands over the base's. The
 * recorded opens tell a search of the base from a whole read.
 */
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drel-platform/testing/manual_clock.h"
#include "drel-sync/learn/mirror_reading.h"
#include "drel-sync/learn/peer_mirrors.h"
#include "drel-sync/learn/round_memo.h"
#include "drel-utils/testing/temp_folder.h"

namespace drel::sync {
namespace {

// Counts the files the memo opens itself: a whole read goes through the reader's own opening.
class CountedOpens final : public platform::FileSystem {
 public:
  platform::SysResult<platform::UniqueFd> open_at(int dir_fd, const std::string& name, int flags,
                                                  unsigned mode) override {
    // The name is kept as it was passed. A search opens the file by its full native path, which is
    // what the test looks for.
    opened.push_back(name);
    return FileSystem::open_at(dir_fd, name, flags, mode);
  }
  std::vector<std::string> opened;
};

std::string upsert(const std::string& key, int gen, int count) {
  return "+\t" + key + "\t字\t" + std::to_string(gen) + ":pc\t" + std::to_string(count) + "\t1\n";
}

// The numbers have four digits, so number order is also text order: 300 rows run from k1000 to
// k1299, and 304 end at k1303. The one removal follows the upserts.
std::string sorted_base(int rows, int gen) {
  std::string text = "#drel-learn 1 freq epoch=0\n";
  for (int i = 0; i < rows; ++i) text += upsert("k" + std::to_string(1000 + i), gen, 7);
  return text + "-\tz\t字\t3:pc\n";
}

// Each step changes the mirror's files (to another size or another file: the memo's clock runs a
// day ahead, so a file's times count as settled at once) and then reads the same rows twice. Both reads give
// what a whole read of the mirror gives; the second searches a file the first found laid out.
TEST(LearnMemoMirrorRows, GiveWhatAWholeReadGivesAsTheFilesChange) {
  utils::testing::TempFolder folder;
  const auto mirror = peer_mirror_dir(folder.path(), "pc-b", 3);
  std::filesystem::create_directories(mirror / "pinyin");
  const auto base = mirror / "pinyin" / "freq.base";
  const auto delta = mirror / "pinyin" / "freq.delta";
  auto write = [](const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  };
  struct Step {
    const char* name;
    std::function<void()> change;
    bool searched;
  };
  const std::vector<Step> steps = {
      {"a base written here", [&] { write(base, sorted_base(300, 5)); }, true},
      {"the base rewritten", [&] { write(base, sorted_base(301, 6)); }, true},
      {"a delta beside it", [&] { write(delta, "#drel-learn 1 freq epoch=0\n" + upsert("k1007", 9, 40)); }, true},
      {"a row again after the removals", [&] { write(base, sorted_base(302, 5) + upsert("k1299", 8, 1)); }, false},
      {"a base that does not parse", [&] { write(base, sorted_base(303, 5) + "+\tk\n"); }, false},
      {"the base back in order", [&] { write(base, sorted_base(304, 5)); }, true},
      {"two rows swapped, the file replaced by one of the same size",
       [&] {
         // Both lines have the same length, so the size cannot give the change away. Writing k1000
         // over k1299 first leaves two copies of k1000; the next search meets the earlier one and
         // turns it into k1299.
         std::string text = sorted_base(304, 5);
         const std::string first = upsert("k1000", 5, 7);
         const std::string last = upsert("k1299", 5, 7);
         text.replace(text.find(last), last.size(), first);
         text.replace(text.find(first), first.size(), last);
         write(folder.path() / "swapped", text);
         std::filesystem::rename(folder.path() / "swapped", base);
       },
       false},
      {"no base", [&] { std::filesystem::remove(base); }, false},
  };
  platform::testing::ManualClock clock(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      86400);
  CountedOpens files;
  LearnMemo memo(clock, files);
  memo.begin(LearnContext{});
  // In turn: a row the delta also holds, the last row of a 300-row base, a row that exists only
  // with 304 rows, a removal, and a row no step writes.
  const std::set<RowKey> rows{{"k1007", "字"}, {"k1299", "字"}, {"k1303", "字"}, {"z", "字"}, {"k1500", "字"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const auto whole = read_mirror_contributions(folder.path(), "pc-b", 3, "pinyin/freq", LearnKind::Freq, &rows);
    for (int read = 0; read < 2; ++read) {
      files.opened.clear();
      const auto found = memo.mirror_rows(folder.path(), "pc-b", 3, "pinyin/freq", LearnKind::Freq, rows);
      ASSERT_EQ(found.has_value(), whole.has_value());
      if (whole) {
        EXPECT_EQ(*found, *whole);
      } else {
        EXPECT_EQ(found.error(), whole.error());
      }
      const bool searched = std::ranges::find(files.opened, base.native()) != files.opened.end();
      // Only the second read is judged. The first may search as well where a step leaves the base
      // alone, as the one adding a delta does.
      if (read == 1) {
        EXPECT_EQ(searched, step.searched) << "the base searched";
      }
    }
  }
}

}  // namespace
}  // namespace drel::sync
