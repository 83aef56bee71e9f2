/*
 * Runs the folder backend against a real directory under the system's temporary folder, created
 * afresh for each test and deleted afterwards. One test takes objects through their whole life,
 * the other tries keys that must be refused.
 */
#include "backends/folder_backend.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace drel::test {
namespace {

namespace fs = std::filesystem;
using utils::as_bytes;
using utils::to_bytes;

class FolderBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart; the removal below clears what an earlier
    // process with the same id may have left.
    root_ = fs::temp_directory_path() / ("folder-backend-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(FolderBackendTest, RoundTripsObjectsBelowTheRoot) {
  FolderBackend store(root_ / "store");
  EXPECT_TRUE(store.list("")->empty());
  ASSERT_TRUE(store.put("r/devices/pc/info", as_bytes("sealed")));
  ASSERT_TRUE(store.put("r/meta.json", as_bytes("{}")));
  EXPECT_EQ(**store.get("r/devices/pc/info"), to_bytes("sealed"));
  // The prefix is plain text, not a folder: "r/d" selects "r/devices/pc/info" and leaves out
  // "r/meta.json".
  auto listed = store.list("r/d");
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].key, "r/devices/pc/info");
  EXPECT_EQ((*listed)[0].size, 6u);
  EXPECT_TRUE((*listed)[0].modified);
  auto stat = store.stat("r/meta.json");
  ASSERT_TRUE(stat && *stat);
  EXPECT_EQ((*stat)->size, 2u);
  ASSERT_TRUE(store.remove("r/meta.json"));
  EXPECT_TRUE(store.remove("r/meta.json"));
  EXPECT_FALSE(store.get("r/meta.json")->has_value());
  EXPECT_TRUE(store.probe());
}

TEST_F(FolderBackendTest, RefusesKeysThatLeaveTheRoot) {
  // The store sits one level below root_, so "../x" would land at root_/x, where the last check
  // looks.
  FolderBackend store(root_ / "store");
  for (std::string_view key : {"../x", "a/../../x", "/abs", "a//b", "a\\b", "", "."}) {
    EXPECT_FALSE(store.put(key, as_bytes("x"))) << key;
    EXPECT_FALSE(store.get(key)) << key;
  }
  EXPECT_FALSE(fs::exists(root_ / "x"));
}

}  // namespace
}  // namespace drel::test
