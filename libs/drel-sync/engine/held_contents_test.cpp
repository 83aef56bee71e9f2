/*
 * Checks the holder against a real temporary folder: which contents spill, what each form of write
 * carries, and which files are left once the holder is gone. A second test covers a spill that
 * cannot be written.
 */
#include "drel-sync/engine/held_contents.h"

#include <gtest/gtest.h>

#include "drel-utils/testing/temp_folder.h"

namespace drel::sync {
namespace {

// Counts by the same name test the sweep uses, so the look-alike user files are left out.
std::size_t spill_files(const std::filesystem::path& folder) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (is_spill_file_name(entry.path().filename().string())) ++count;
  }
  return count;
}

TEST(HeldContents, SpillsBeyondTheLimitAndCleansUp) {
  utils::testing::TempFolder folder;
  folder.put(std::string(kSpillPrefix) + "00112233445566778899aabb.tmp", "left by a dead round");
  folder.put("state.json", "{}");
  // A user's files that only begin like the temporaries, in a spill folder that is the user folder.
  const std::string users[] = {std::string(kSpillPrefix) + "notes", std::string(kSpillPrefix) + "00112233.tmp",
                               std::string(kSpillPrefix) + "00112233445566778899AABB.tmp"};
  for (const std::string& name : users) folder.put(name, "mine");
  {
    // With a limit of 10, the first 6 bytes fit; 8 more would make 14, so they go to a file.
    HeldContents held(folder.path(), 10, platform::system_random());
    auto small = held.hold(utils::to_bytes("123456"));
    auto big = held.hold(utils::to_bytes("abcdefgh"));
    ASSERT_TRUE(small && big);
    EXPECT_EQ(held.in_memory(), 6u);
    EXPECT_EQ(held.spilled(), 1u);
    EXPECT_EQ(spill_files(folder.path()), 1u);  // the leftover went with the first spill
    EXPECT_EQ(held.bytes(*big), utils::to_bytes("abcdefgh"));

    FileWrite in_memory = held.take_write(*small, "a.txt");
    EXPECT_TRUE(in_memory.spilled.empty());
    EXPECT_EQ(file_write_bytes(in_memory), utils::to_bytes("123456"));
    // The write carries only the file's path, so its content has to be read before the block ends
    // and the holder deletes the file.
    FileWrite spilled = held.take_write(*big, "b.txt");
    EXPECT_TRUE(spilled.bytes.empty());
    EXPECT_EQ(file_write_bytes(spilled), utils::to_bytes("abcdefgh"));
  }
  EXPECT_EQ(spill_files(folder.path()), 0u);
  EXPECT_TRUE(std::filesystem::exists(folder / "state.json"));
  for (const std::string& name : users) EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
}

TEST(HeldContents, AnUnwritableFolderIsAnError) {
  // A limit of 0 sends even one byte to a file, and the missing folder makes the open fail.
  HeldContents held("/nonexistent/drel-spill", 0, platform::system_random());
  auto id = held.hold(utils::to_bytes("x"));
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().starts_with("写入临时文件失败: "));
}

}  // namespace
}  // namespace drel::sync
