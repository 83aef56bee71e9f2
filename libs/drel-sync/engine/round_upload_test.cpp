// A blob counts as stored only when whole: a put the store cut short, or a blob cut later, is
// put again rather than taken for the content it was to hold.
#include <gtest/gtest.h>

#include "backends/memory_backend.h"
#include "drel-sync/engine/testing/device.h"
#include "drel-sync/keys/store_keys.h"

namespace drel::test {
namespace {

using sync::StorageError;

constexpr std::uint64_t kNow = 1'700'000'000;

// Long enough to be deflated when sealed, and plain text that deflates well.
std::string deflatable(std::string_view word) {
  std::string text;
  for (int i = 0; i < 200; ++i) text.append(word).append(" ").append(std::to_string(i)).append("\n");
  return text;
}

class RoundUploadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sync::init_remote_store(store, test_key(1))); }

  sync::RoundOutcome ok(Device& device, std::uint64_t now = kNow) {
    auto outcome = device.sync(store, now);
    EXPECT_TRUE(outcome) << (outcome ? "" : sync::log_text(outcome.error()));
    return outcome.value_or(sync::RoundOutcome{});
  }

  // The store's blob of `content` cut to its first half, as a server left it.
  void cut_blob_of(const std::string& content) {
    const std::string key = blob_key_of(content);
    auto whole = store.peek(key);
    ASSERT_TRUE(whole);
    whole->resize(whole->size() / 2);
    store.poke(key, *whole, store.objects().at(key).modified);
  }

  MemoryBackend store{kNow};
  Device a{"pc-a"}, b{"pc-b"};
};

struct CutPut {
  const char* name;
  CutBody left;
  bool state_lost;  // the service died in the put, before saving the state
  bool presigned;
};

class CutPuts : public RoundUploadTest, public ::testing::WithParamInterface<CutPut> {};

TEST_P(CutPuts, TheNextRoundPutsTheBlobAgainAndTheOtherDeviceGetsTheFile) {
  const CutPut& cut = GetParam();
  store.set_wants_presign(cut.presigned);
  const std::string content = deflatable("cut");
  a.folder.set("n.txt", content);
  a.folder.set("small.txt", "short");
  const sync::RoundState before = a.state;
  store.add_fault({StorageOp::Put, blob_key_of(content), StorageError::transient("连接中断"), 1, cut.left});
  ASSERT_FALSE(a.sync(store, kNow));
  ASSERT_TRUE(store.peek(blob_key_of(content)));  // the cut body stays under the blob's name
  if (cut.state_lost) a.state = before;

  store.clear_log();
  ok(a, kNow + 60);
  EXPECT_EQ(store.count(StorageOp::Put, blob_key_of(content)), 1u);
  EXPECT_TRUE(a.unfinished_puts.noted().empty());

  auto got = ok(b, kNow + 120);
  EXPECT_TRUE(got.warnings.empty()) << got.warnings.front();
  EXPECT_EQ(b.folder.content("n.txt"), content);
  EXPECT_EQ(b.folder.content("small.txt"), "short");
}

INSTANTIATE_TEST_SUITE_P(Cuts, CutPuts,
                         ::testing::Values(CutPut{"Half", CutBody::Half, false, false},
                                           CutPut{"HalfStateLost", CutBody::Half, true, false},
                                           CutPut{"FullLength", CutBody::HalfAtFullLength, false, false},
                                           CutPut{"FullLengthStateLost", CutBody::HalfAtFullLength, true, false},
                                           CutPut{"FullLengthPresigned", CutBody::HalfAtFullLength, true, true},
                                           CutPut{"HalfPresigned", CutBody::Half, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct HeldBlob {
  const char* name;
  int other_files;  // past 32 uploads the round lists the blobs instead of a stat each
  bool presigned;
};

class HeldBlobs : public RoundUploadTest, public ::testing::WithParamInterface<HeldBlob> {
 protected:
  // a publishes the content; b holds it too (with `other_files` more files of its own).
  void publish_and_copy(const std::string& content) {
    store.set_wants_presign(GetParam().presigned);
    a.folder.set("n.txt", content);
    ok(a);
    b.folder.set("m.txt", content);
    for (int i = 0; i < GetParam().other_files; ++i) b.folder.set("o" + std::to_string(i) + ".txt", std::to_string(i));
    store.clear_log();
  }
};

// The blob is named by a manifest and found whole (its size is the sealed size, deflated).
TEST_P(HeldBlobs, AWholeBlobIsNotPutAgain) {
  const std::string content = deflatable("whole");
  publish_and_copy(content);
  ok(b, kNow + 100000);
  EXPECT_EQ(store.count(StorageOp::Put, blob_key_of(content)), 0u);
}

// The blob a manifest names was cut later: b puts it again, and a third device gets both files.
TEST_P(HeldBlobs, ABlobOfAnotherSizeIsPutAgain) {
  const std::string content = deflatable("later cut");
  publish_and_copy(content);
  cut_blob_of(content);
  ok(b, kNow + 100000);
  EXPECT_EQ(store.count(StorageOp::Put, blob_key_of(content)), 1u);
  Device c("pc-c");
  auto got = ok(c, kNow + 100060);
  EXPECT_TRUE(got.warnings.empty()) << got.warnings.front();
  EXPECT_EQ(c.folder.content("n.txt"), content);
  EXPECT_EQ(c.folder.content("m.txt"), content);
}

// b's round finds the blob whole and fails on another put: the whole blob is not put again by
// the next round, where a put that failed again could leave a cut body in its place.
TEST_P(HeldBlobs, AWholeBlobARoundFoundIsNotPutAgainAfterItFails) {
  const std::string content = deflatable("found whole");
  publish_and_copy(content);
  b.folder.set("new.txt", "new on b");
  store.add_fault({StorageOp::Put, blob_key_of("new on b"), StorageError::transient("连接中断"), 1, CutBody::Half});
  ASSERT_FALSE(b.sync(store, kNow + 100000));
  store.clear_log();
  ok(b, kNow + 100060);
  EXPECT_EQ(store.count(StorageOp::Put, blob_key_of(content)), 0u);
  EXPECT_EQ(store.count(StorageOp::Put, blob_key_of("new on b")), 1u);
  EXPECT_TRUE(b.unfinished_puts.noted().empty());
}

INSTANTIATE_TEST_SUITE_P(Checks, HeldBlobs,
                         ::testing::Values(HeldBlob{"Stat", 0, false}, HeldBlob{"Listing", 40, false},
                                           HeldBlob{"StatPresigned", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without the note a killed put could leave a blob that looks whole: nothing is put unnoted.
TEST_F(RoundUploadTest, ANoteThatCannotBeWrittenEndsTheRoundBeforeAnyPut) {
  a.folder.set("n.txt", "content");
  a.unfinished_puts.fail_writes("磁盘已满");
  auto outcome = a.sync(store, kNow);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, sync::SyncError::Kind::Local);
  EXPECT_EQ(store.count(StorageOp::Put, sync::blobs_prefix()), 0u);
  a.unfinished_puts.fail_writes(std::nullopt);
  ok(a);
  EXPECT_TRUE(store.peek(blob_key_of("content")));
}

}  // namespace
}  // namespace drel::test
