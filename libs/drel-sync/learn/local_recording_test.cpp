#include "drel-sync/learn/local_recording.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "backends/memory_backend.h"
#include "drel-sync/learn/contribution.h"
#include "drel-sync/learn/testing/learn_device.h"

namespace drel::sync {
namespace {

using testing::freq_table;
using testing::LearnDevice;

// The state file's identity: every save puts a new file in place.
ino_t state_file_inode(const LearnDevice& device) {
  const auto path = learn_state_dir(device.context.state_dir, device.context.library) / kLearnStateFileName;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(LocalRecording, AnUntouchedTableCostsNoSaveAndTheNextEditIsStillRecorded) {
  utils::set_stderr_sink_for_tests([](std::string_view) {});
  test::MemoryBackend store;
  LearnDevice device("pc-a");
  device.write_table("pinyin/freq", freq_table({{"ni 你", 3}}));
  ASSERT_TRUE(device.round(store));
  const ino_t after_round = state_file_inode(device);
  ASSERT_NE(after_round, 0u);

  ASSERT_TRUE(device.prepare(store));
  EXPECT_EQ(state_file_inode(device), after_round);

  device.write_table("pinyin/freq", freq_table({{"ni 你", 5}}));
  ASSERT_TRUE(device.prepare(store));
  EXPECT_NE(state_file_inode(device), after_round);
  auto own = parse_contribution(LearnKind::Freq, device.state.groups.at("pinyin/freq").contrib);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->upserts.at(RowKey{"ni", "你"}).count, 5u);
  EXPECT_EQ(device.state.groups.at("pinyin/freq").base, device.table_text("pinyin/freq"));
  utils::set_stderr_sink_for_tests({});
}

}  // namespace
}  // namespace drel::sync
