// A round that has nothing to do copies no saved map and does not fetch the device's own newest manifest again once a
// round has confirmed it, as long as the store lists the same object; anything to do, or a
// changed object, has it read as before.
#include "drel-sync/engine/own_publication_memo.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backends/memory_backend.h"
#include "drel-sync/engine/testing/device.h"
#include "drel-sync/manifest.h"
#include "drel-utils/testing/temp_folder.h"

namespace drel::test {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000;

class OwnPublicationMemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sync::init_remote_store(store, test_key(1)));
    a.folder.set("n.txt", "1");
    a.folder.set("m.txt", "2");
    ok(a);  // publishes generation 1, known from then on as the store shows it
    ok(a);
  }

  sync::RoundOutcome ok(Device& device) {
    auto outcome = device.sync(store, kNow);
    EXPECT_TRUE(outcome) << (outcome ? "" : sync::log_text(outcome.error()));
    return outcome.value_or(sync::RoundOutcome{});
  }

  std::size_t own_manifest_reads() const { return store.count(StorageOp::Get, sync::manifest_key("pc-a", 1)); }

  // Another installation under the same id writes over the confirmed generation; a's next round
  // must notice and refuse.
  void expect_a_manifest_replaced_under_the_same_generation_refused(std::uint64_t gen = 1) {
    auto files_key = sync::derive_subkey(test_key(1), sync::SubkeyPurpose::Files);
    sync::Manifest other{"pc-a", gen, 1, {}, "0123456789abcdef0123456789abcdef", ""};
    store.poke(sync::manifest_key("pc-a", gen), sync::seal_manifest(other, files_key), kNow + 60);
    auto outcome = a.sync(store, kNow + 60);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), sync::SyncError::device_id_in_use("pc-a"));
  }

  MemoryBackend store{kNow};
  Device a{"pc-a"};
};

TEST_F(OwnPublicationMemoTest, QuietRoundsLeaveTheConfirmedManifestUnread) {
  ASSERT_EQ(a.state.gen, 1u);
  store.clear_log();
  for (int round = 0; round < 3; ++round) {
    sync::RoundOutcome outcome = ok(a);
    EXPECT_FALSE(outcome.published);
  }
  EXPECT_EQ(own_manifest_reads(), 0u);
}

// The caller's copy of the saved map is the round's until the round changes it.
TEST_F(OwnPublicationMemoTest, AQuietRoundKeepsTheSavedMapShared) {
  const sync::SharedFileMap held = a.state.files;
  ok(a);
  EXPECT_TRUE(a.state.files.shares_with(held));
  a.folder.set("n.txt", "changed");
  ok(a);
  EXPECT_FALSE(a.state.files.shares_with(held));
  EXPECT_EQ(held.at("n.txt").hash, a.state.files.at("n.txt").base);
}

TEST_F(OwnPublicationMemoTest, RoundsWithSomethingToDoReadItAndStillSync) {
  Device b("pc-b");
  ok(b);
  store.clear_log();
  b.folder.set("n.txt", "from b");
  ok(b);
  sync::RoundOutcome down = ok(a);
  EXPECT_THAT(down.downloaded, ::testing::ElementsAre("n.txt"));
  EXPECT_EQ(a.folder.content("n.txt"), "from b");
  a.folder.set("m.txt", "edited on a");
  sync::RoundOutcome up = ok(a);
  EXPECT_THAT(up.uploaded, ::testing::ElementsAre("m.txt"));
  ok(b);
  EXPECT_EQ(b.folder.content("m.txt"), "edited on a");
  EXPECT_GE(own_manifest_reads(), 1u);
}

// A process started anew confirms the manifest in its first round and holds it no longer; a
// first round with something to do has it read again and syncs both ways.
TEST_F(OwnPublicationMemoTest, AFirstRoundAfterAStartConfirmsItAndStillSyncs) {
  Device b("pc-b");
  ok(b);
  struct Case {
    const char* name;
    bool local_edit;
    bool remote_edit;
  };
  for (const Case& c : {Case{"quiet", false, false}, Case{"local edit", true, false}, Case{"remote edit", false, true},
                        Case{"both", true, true}}) {
    SCOPED_TRACE(c.name);
    const std::string a_text = std::string("a ") + c.name;
    const std::string b_text = std::string("b ") + c.name;
    if (c.local_edit) a.folder.set("m.txt", a_text);
    if (c.remote_edit) {
      b.folder.set("n.txt", b_text);
      ok(b);
    }
    a.own_publication.reset();
    sync::RoundOutcome first = ok(a);
    EXPECT_EQ(first.uploaded.size(), c.local_edit ? 1u : 0u);
    EXPECT_EQ(first.downloaded.size(), c.remote_edit ? 1u : 0u);
    EXPECT_TRUE(a.own_publication.has_value()) << "confirmed in the first round";
    if (c.remote_edit) {
      EXPECT_EQ(a.folder.content("n.txt"), b_text);
    }
    ok(b);
    if (c.local_edit) {
      EXPECT_EQ(b.folder.content("m.txt"), a_text);
    }
    ok(a);  // confirms what it published, if anything
    store.clear_log();
    EXPECT_FALSE(ok(a).published);
    EXPECT_EQ(store.count(StorageOp::Get, sync::manifest_key("pc-a", a.state.gen)), 0u) << "quiet once confirmed";
  }
}

// The round that publishes knows its manifest as the store shows it after the put: the quiet
// rounds after it read nothing back, and an object written over it is still noticed.
TEST_F(OwnPublicationMemoTest, APublishingRoundKnowsItsManifestWithoutReadingItBack) {
  a.folder.set("m.txt", "edited");
  store.clear_log();
  ASSERT_EQ(ok(a).published, 2u);
  ASSERT_TRUE(a.own_publication.has_value());
  EXPECT_EQ(a.own_publication->listed.key, sync::manifest_key("pc-a", 2));
  ok(a);
  ok(a);
  EXPECT_EQ(store.count(StorageOp::Get, sync::manifest_key("pc-a", 2)), 0u);
  expect_a_manifest_replaced_under_the_same_generation_refused(2);
}

// Another installation under the same id wrote over the confirmed generation: the listing no
// longer shows the confirmed object, so the round reads it and refuses.
TEST_F(OwnPublicationMemoTest, AManifestReplacedUnderTheSameGenerationIsNoticed) {
  expect_a_manifest_replaced_under_the_same_generation_refused();
}

// Without a time in the listing the object cannot be known again: every round reads it.
TEST_F(OwnPublicationMemoTest, AStoreWithoutTimesHasItReadEveryRound) {
  store.set_report_modified(false);
  ok(a);
  store.clear_log();
  ok(a);
  ok(a);
  EXPECT_EQ(own_manifest_reads(), 2u);
}

// Confirmed ahead of a round only where the round itself would confirm it: the memo stays
// empty when the store's newest manifest is another's, newer than the state, or not knowable
// again from the listing, and when the state has no publication of its own.
TEST_F(OwnPublicationMemoTest, ConfirmedAheadOfARoundOnlyWhereTheRoundWouldConfirmIt) {
  auto files_key = sync::derive_subkey(test_key(1), sync::SubkeyPurpose::Files);
  struct Case {
    const char* name;
    std::function<void(MemoryBackend&, sync::RoundState&)> change;
    bool confirmed;
  };
  const std::vector<Case> cases = {
      {"as published", [](MemoryBackend&, sync::RoundState&) {}, true},
      {"another installation's under the same generation",
       [&](MemoryBackend& s, sync::RoundState&) {
         sync::Manifest other{"pc-a", 1, 1, {}, "0123456789abcdef0123456789abcdef", ""};
         s.poke(sync::manifest_key("pc-a", 1), sync::seal_manifest(other, files_key), kNow + 60);
       },
       false},
      {"a newer generation in the store",
       [&](MemoryBackend& s, sync::RoundState& state) {
         sync::Manifest newer{"pc-a", 2, 5, {}, "0123456789abcdef0123456789abcdef", state.last_nonce};
         s.poke(sync::manifest_key("pc-a", 2), sync::seal_manifest(newer, files_key), kNow + 60);
       },
       false},
      {"no times listed", [](MemoryBackend& s, sync::RoundState&) { s.set_report_modified(false); }, false},
      {"altered in the store, its ending intact",
       [](MemoryBackend& s, sync::RoundState&) {
         const std::string key = sync::manifest_key("pc-a", 1);
         utils::Bytes bytes = **s.get(key);
         bytes[bytes.size() / 2] ^= 0x01;
         s.poke(key, bytes, kNow + 60);
       },
       false},
      {"a state that published nothing",
       [](MemoryBackend&, sync::RoundState& state) { state.published_digest.clear(); }, false},
      {"a state of another generation", [](MemoryBackend&, sync::RoundState& state) { state.gen = 2; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryBackend fresh{kNow};
    ASSERT_TRUE(sync::init_remote_store(fresh, test_key(1)));
    Device device{"pc-a"};
    // A manifest of many batches, read as it arrives.
    for (int i = 0; i < 1500; ++i) device.folder.set("n" + std::to_string(i) + ".txt", std::to_string(i));
    ASSERT_TRUE(device.sync(fresh, kNow));
    sync::RoundState state = device.state;
    c.change(fresh, state);
    std::optional<sync::OwnPublicationMemo> memo;
    sync::confirm_own_publication(fresh, test_key(1), state, memo);
    EXPECT_EQ(memo.has_value(), c.confirmed);
    std::optional<sync::OwnPublicationMemo> wrong_key;
    sync::confirm_own_publication(fresh, test_key(2), state, wrong_key);
    EXPECT_FALSE(wrong_key);
  }
}

// A process started anew that confirms it ahead of its first round fetches it once: the
// round then leaves it unread, and still notices a change made after the confirmation.
TEST_F(OwnPublicationMemoTest, AConfirmationAheadOfTheFirstRoundSparesTheRoundsRead) {
  a.own_publication.reset();
  store.clear_log();
  sync::confirm_own_publication(store, test_key(1), a.state, a.own_publication);
  ASSERT_TRUE(a.own_publication);
  EXPECT_EQ(own_manifest_reads(), 1u);
  EXPECT_FALSE(ok(a).published);
  EXPECT_EQ(own_manifest_reads(), 1u);

  a.own_publication.reset();
  sync::confirm_own_publication(store, test_key(1), a.state, a.own_publication);
  expect_a_manifest_replaced_under_the_same_generation_refused();
}

// Kept in a file beside the state: what cannot be read is no memo, and an empty memo leaves
// no file behind.
TEST(OwnPublicationMemoFile, KeptInAFileAndForgottenWhenUnreadable) {
  utils::testing::TempFolder state;
  const std::filesystem::path path = state / "publication-record";
  EXPECT_FALSE(sync::read_own_publication_memo(path));
  for (const std::optional<std::int64_t> modified :
       {std::optional<std::int64_t>(kNow), std::optional<std::int64_t>()}) {
    const sync::OwnPublicationMemo memo{3, "0123abcd", {sync::manifest_key("pc-a", 3), 4096, modified}};
    ASSERT_TRUE(sync::write_own_publication_memo(path, memo));
    EXPECT_EQ(sync::read_own_publication_memo(path), memo);
  }
  const std::string whole = sync::own_publication_memo_to_text({3, "n", {"k", 1, kNow}});
  for (const std::string& damaged : {whole.substr(0, whole.size() - 1), std::string("{}"), std::string("[]"),
                                     std::string(R"({"gen":-3,"nonce":"n","key":"k","size":1})"),
                                     std::string(R"({"gen":3,"nonce":"n","key":"k","size":1,"modified":"soon"})")}) {
    std::ofstream(path, std::ios::trunc) << damaged;
    EXPECT_FALSE(sync::read_own_publication_memo(path)) << damaged;
  }
  ASSERT_TRUE(sync::write_own_publication_memo(path, std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(sync::write_own_publication_memo(path, std::nullopt)) << "nothing to remove";
}

}  // namespace
}  // namespace drel::test
