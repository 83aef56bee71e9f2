// The library header: creating, wiping, reading, the key check and the format levels.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backends/memory_backend.h"
#include "drel-sync/crypto/key_text.h"
#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/engine/testing/device.h"
#include "drel-sync/keys/store_keys.h"

namespace drel::test {
namespace {

using sync::CryptoError;
using sync::StorageError;
using sync::SyncError;

// The marker tells a missing object from an empty one in a failed comparison.
std::string text_of(const MemoryBackend& store, const std::string& key) {
  auto bytes = store.peek(key);
  return bytes ? std::string(utils::as_text(*bytes)) : std::string("<absent>");
}

TEST(Header, NewLibraryHasFormatAndCheckOnly) {
  MemoryBackend store;
  auto written = sync::init_remote_store(store, test_key(1));
  ASSERT_TRUE(written);
  // The levels are both 1 in a new header, and the text shows that they are then not written out.
  std::string expected = "{\n  \"format\": 2,\n  \"check\": \"" + sync::key_check_text(test_key(1)) + "\"\n}";
  EXPECT_EQ(*written, expected);
  EXPECT_EQ(text_of(store, sync::meta_key()), expected);
  // Refused though the key is another one: creation looks at whether a header exists, not at whose
  // it is.
  EXPECT_EQ(sync::init_remote_store(store, test_key(2)).error(), SyncError::already_initialized());
  EXPECT_EQ(sync::read_meta(store)->check, sync::key_check_text(test_key(1)));
}

// Plays the other device through the store's hook, which runs before the operation it is told
// about. The two halves differ in whether the other header lands before our put or after it.
TEST(Header, CreationRaceLeavesOneHeaderAndTheLoserIsAlreadyInitialised) {
  MemoryBackend store;
  bool raced = false;
  store.set_hook([&](StorageOp op, std::string_view key) {
    if (op == StorageOp::Put && key == sync::meta_key() && !raced) {
      raced = true;
      store.poke(sync::meta_key(), utils::as_bytes("{\"format\":2,\"check\":\"theirs\"}"));
    }
  });
  // Our put lands after theirs and wins; with the hook on the second get theirs wins.
  EXPECT_TRUE(sync::init_remote_store(store, test_key(1)));
  MemoryBackend other;
  int gets = 0;
  other.set_hook([&](StorageOp op, std::string_view key) {
    // The first get is the check for an existing library and the second is the read-back, so their
    // header arrives after our put and is the one found.
    if (op == StorageOp::Get && key == sync::meta_key() && ++gets == 2) {
      other.poke(sync::meta_key(), utils::as_bytes("{\"format\":2,\"check\":\"theirs\"}"));
    }
  });
  EXPECT_EQ(sync::init_remote_store(other, test_key(1)).error(), SyncError::already_initialized());
  EXPECT_EQ(text_of(other, sync::meta_key()), "{\"format\":2,\"check\":\"theirs\"}");
}

TEST(Header, UnconfirmedCreationIsTakenBack) {
  MemoryBackend store;
  int gets = 0;
  store.set_hook([&](StorageOp op, std::string_view) {
    // Makes the read-back fail after the put has succeeded. The third get, made by the withdrawal,
    // works again, finds the bytes just written and lets them be removed.
    if (op == StorageOp::Get && ++gets == 2) store.fail_next(StorageOp::Get, "", StorageError::transient("gone"));
  });
  auto result = sync::init_remote_store(store, test_key(1));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), SyncError::from(StorageError::transient("gone")));
  EXPECT_FALSE(store.peek(sync::meta_key()));

  // A header that is no longer ours is left alone.
  MemoryBackend theirs;
  theirs.poke(sync::meta_key(), utils::as_bytes("other"));
  // "other" is not the text said to have been written, so nothing is deleted.
  sync::withdraw_remote_header(theirs, "mine");
  EXPECT_EQ(text_of(theirs, sync::meta_key()), "other");
}

TEST(Header, ResetEmptiesTheLibraryAndSkipsKeysOutsideIt) {
  MemoryBackend store;
  ASSERT_TRUE(sync::init_remote_store(store, test_key(1)));
  // A real sync fills the library with ordinary objects, so the wipe has more than the header to
  // delete.
  Device a("pc-a");
  a.folder.set("n.txt", "x");
  ASSERT_TRUE(a.sync(store));
  // This key begins with the library's prefix but climbs out through "..", so the wipe must pass
  // over it; the next one lies outside the prefix altogether.
  store.poke("drelinput-sync/v1/a/../b", utils::as_bytes("odd"));
  store.poke("elsewhere/keep", utils::as_bytes("keep"));
  ASSERT_TRUE(sync::reset_remote_store(store, test_key(2)));
  EXPECT_EQ(store.keys(),
            (std::vector<std::string>{"drelinput-sync/v1/a/../b", "drelinput-sync/v1/meta.json", "elsewhere/keep"}));
  EXPECT_EQ(sync::read_meta(store)->check, sync::key_check_text(test_key(2)));
  // The header went first.
  auto log = store.log();
  auto first_remove = std::ranges::find(log, StorageOp::Remove, &LoggedOp::op);
  ASSERT_NE(first_remove, log.end());
  EXPECT_EQ(first_remove->key, sync::meta_key());
}

TEST(Header, ResetIsRefusedByANewerLibrary) {
  MemoryBackend store;
  // Read level 1 is fine and write level 5 is too new, so the refusal can come from the write side
  // alone.
  store.poke(sync::meta_key(), utils::as_bytes("{\"format\":2,\"check\":\"c\",\"read_level\":1,\"write_level\":5}"));
  auto reset = sync::reset_remote_store(store, test_key(1));
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().text, "只能接收其他设备的改动；把岚墨输入法更新到最新版本后才能上传本机改动");
  // The same header passes for a caller that only receives.
  EXPECT_TRUE(sync::check_format_levels(store, true));
  // The header is the first thing a wipe deletes, so finding it here shows that the gate came
  // before any removal.
  EXPECT_TRUE(store.peek(sync::meta_key()));
}

TEST(Header, GatePassesMissingAndUnparsableHeaders) {
  MemoryBackend store;
  EXPECT_TRUE(sync::check_format_levels(store, false));
  store.poke(sync::meta_key(), utils::as_bytes("not json"));
  EXPECT_TRUE(sync::check_format_levels(store, false));
  // The gate let this header through, but `read_meta` does not: reporting a broken header is left
  // to the functions that need its content.
  EXPECT_EQ(sync::read_meta(store).error(), SyncError::from(CryptoError::unsupported_format()));
  store.poke(sync::meta_key(), utils::as_bytes("{\"format\":2,\"check\":\"c\",\"read_level\":3}"));
  // A read level of 3 refuses even a caller that only receives, unlike the write level.
  EXPECT_EQ(sync::check_format_levels(store, true).error().text,
            "远端同步库已被新版本升级，请把岚墨输入法更新到最新版本后继续同步");
}

TEST(Header, PastedKeyTexts) {
  MemoryBackend store;
  // The store is still empty, yet the answer is a wrong key and not a missing library, because the
  // text is judged first.
  EXPECT_EQ(sync::verify_sync_key_text(store, "hello").error(), SyncError::from(CryptoError::wrong_key()));
  std::string text = sync::sync_key_to_text(test_key(1));
  // A well-formed text gets as far as the store, where the missing header is what fails.
  EXPECT_EQ(sync::verify_sync_key_text(store, text).error(), SyncError::not_initialized());
  ASSERT_TRUE(sync::init_remote_store(store, test_key(1)));
  auto key = sync::verify_sync_key_text(store, text);
  ASSERT_TRUE(key);
  EXPECT_TRUE(*key == test_key(1));
  EXPECT_EQ(sync::verify_sync_key_text(store, sync::sync_key_to_text(test_key(2))).error(),
            SyncError::from(CryptoError::wrong_key()));
}

TEST(Header, RaiseKeepsOtherMembersAndHigherLevels) {
  MemoryBackend store;
  std::string check = sync::key_check_text(test_key(1));
  store.poke(sync::meta_key(),
             utils::as_bytes("{\"format\":2,\"check\":\"" + check + "\",\"note\":\"x\",\"write_level\":5}"));
  // The header has no read level and a write level of 5. The raise must add the first as 2 and
  // leave the second and the unknown "note" alone.
  auto raised = sync::raise_format_levels(store, test_key(1));
  ASSERT_TRUE(raised);
  EXPECT_TRUE(*raised);
  // The members come out in alphabetical order, since the raise writes back the parsed JSON
  // object; a new header puts "format" first.
  EXPECT_EQ(text_of(store, sync::meta_key()), "{\n  \"check\": \"" + check +
                                                  "\",\n  \"format\": 2,\n  \"note\": \"x\",\n  \"read_level\": 2,\n"
                                                  "  \"write_level\": 5\n}");
  // The levels are now 2 and 5, both high enough, so a second call has nothing to raise.
  EXPECT_FALSE(*sync::raise_format_levels(store, test_key(1)));
  // The key is checked before the levels, so a wrong key is an error even when nothing is left to
  // raise.
  EXPECT_EQ(sync::raise_format_levels(store, test_key(2)).error(), SyncError::from(CryptoError::wrong_key()));
}

TEST(Header, RaiseNoticesAHeaderChangedMeanwhile) {
  MemoryBackend store;
  ASSERT_TRUE(sync::init_remote_store(store, test_key(1)));
  int gets = 0;
  store.set_hook([&](StorageOp op, std::string_view) {
    // The hook is set after creation, so counting starts with the raise: get 1 reads the original
    // and get 2 is the comparison just before the put.
    if (op == StorageOp::Get && ++gets == 2) {
      // Same format and same key check, with just the write level changed from 1 to 2. The raise
      // must stop even for a header it could have accepted, because the bytes differ.
      store.poke(sync::meta_key(), utils::as_bytes(sync::meta_to_json({2, sync::key_check_text(test_key(1)), 1, 2})));
    }
  });
  auto raised = sync::raise_format_levels(store, test_key(1));
  ASSERT_FALSE(raised);
  EXPECT_EQ(raised.error(), SyncError::local("远端 meta 在升级期间被改动，稍后再试"));
  EXPECT_EQ(store.count(StorageOp::Put), 1u);  // the creation's put only: nothing was raised
}

}  // namespace
}  // namespace drel::test
