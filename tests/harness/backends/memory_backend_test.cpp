/*
 * Checks that the in-memory backend behaves like a store and that its test controls do what other
 * tests rely on: the clock, faults, cut bodies, the log, partial listings and the hook. Each test
 * builds its own backend, so no state passes between them.
 */
#include "backends/memory_backend.h"

#include <gtest/gtest.h>

namespace drel::test {
namespace {

using sync::StorageError;
using utils::as_bytes;
using utils::to_bytes;

TEST(MemoryBackend, StoresListsAndRemovesWithTimes) {
  MemoryBackend store(1000);
  ASSERT_TRUE(store.put("r/a", as_bytes("one")));
  // Only later puts see the new clock: "r/a" keeps 1000 while "r/b/c" gets 1005.
  store.advance(5);
  ASSERT_TRUE(store.put("r/b/c", as_bytes("two!")));
  ASSERT_TRUE(store.put("s/x", as_bytes("x")));

  auto listed = store.list("r/");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0], (sync::ObjectEntry{"r/a", 3, 1000}));
  EXPECT_EQ((*listed)[1], (sync::ObjectEntry{"r/b/c", 4, 1005}));

  EXPECT_EQ(**store.get("r/a"), to_bytes("one"));
  EXPECT_FALSE(store.get("r/zz")->has_value());
  EXPECT_FALSE(store.stat("r/zz")->has_value());
  EXPECT_TRUE(store.remove("r/zz"));  // removing a missing object succeeds
  ASSERT_TRUE(store.remove("r/a"));
  EXPECT_FALSE(store.peek("r/a"));
  EXPECT_TRUE(store.probe());
}

TEST(MemoryBackend, FaultsFireOnMatchingKeysAndCountDown) {
  MemoryBackend store;
  // The put of "r/meta.json" does not match and uses up nothing. The next two puts under
  // "r/blobs/" spend the count of 2, and the third goes through.
  store.fail_next(StorageOp::Put, "r/blobs/", StorageError::transient("boom"), 2);
  EXPECT_TRUE(store.put("r/meta.json", as_bytes("m")));
  EXPECT_EQ(store.put("r/blobs/1", as_bytes("b")).error(), StorageError::transient("boom"));
  EXPECT_FALSE(store.put("r/blobs/2", as_bytes("b")));
  EXPECT_TRUE(store.put("r/blobs/3", as_bytes("b")));
  EXPECT_EQ(store.keys(), (std::vector<std::string>{"r/blobs/3", "r/meta.json"}));

  store.fail_next(StorageOp::Get, "", StorageError::quota(true), -1);
  EXPECT_FALSE(store.get("a"));
  EXPECT_FALSE(store.get("b"));
  store.clear_faults();
  // Success here means the call did not fail; the object is still missing, so the optional inside
  // is empty.
  EXPECT_TRUE(store.get("b"));
}

TEST(MemoryBackend, AFailedPutMayLeaveACutBody) {
  MemoryBackend store;
  // Both rules match "r/". The first fires for "r/a" and is used up, which leaves the second for
  // "r/b".
  store.add_fault({StorageOp::Put, "r/", StorageError::transient("cut"), 1, CutBody::Half});
  store.add_fault({StorageOp::Put, "r/", StorageError::transient("cut"), 1, CutBody::HalfAtFullLength});
  EXPECT_FALSE(store.put("r/a", as_bytes("abcdef")));
  EXPECT_FALSE(store.put("r/b", as_bytes("abcdef")));
  EXPECT_EQ(store.peek("r/a"), to_bytes("abc"));
  EXPECT_EQ(store.peek("r/b"), (utils::Bytes{'a', 'b', 'c', 0, 0, 0}));
  // The length looks complete although half the body is zeros, so a size check alone cannot detect
  // this cut.
  EXPECT_EQ((*store.stat("r/b"))->size, 6u);
}

TEST(MemoryBackend, LogsOperationsInOrder) {
  MemoryBackend store;
  (void)store.put("k", as_bytes("v"));
  (void)store.get("k");
  (void)store.list("p/");
  (void)store.stat("k");
  (void)store.remove("k");
  // A listing is logged with its prefix, "p/", in place of a key.
  EXPECT_EQ(store.log(), (std::vector<LoggedOp>{{StorageOp::Put, "k"},
                                                {StorageOp::Get, "k"},
                                                {StorageOp::List, "p/"},
                                                {StorageOp::Stat, "k"},
                                                {StorageOp::Remove, "k"}}));
  EXPECT_EQ(store.count(StorageOp::Get), 1u);
  store.clear_log();
  EXPECT_TRUE(store.log().empty());
}

TEST(MemoryBackend, PartialListingsAndMissingTimes) {
  MemoryBackend store;
  store.poke("r/a", as_bytes("1"));
  store.poke("r/b", as_bytes("2"));
  store.hide_from_listing("r/b");
  store.set_report_modified(false);
  auto listed = store.list("r/");
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].key, "r/a");
  EXPECT_FALSE((*listed)[0].modified);
  // The key hidden from the listing is still found by stat, but its time is withheld there too.
  EXPECT_FALSE((*store.stat("r/b"))->modified);
}

TEST(MemoryBackend, HookRunsBeforeTheOperationAndMayUseTheBackend) {
  MemoryBackend store;
  bool once = true;
  store.set_hook([&](StorageOp op, std::string_view key) {
    if (op == StorageOp::Put && key == "meta" && once) {
      // Cleared before the inner put, because that put runs this hook again and would otherwise
      // recurse without end.
      once = false;
      (void)store.put("meta", as_bytes("theirs"));
    }
  });
  ASSERT_TRUE(store.put("meta", as_bytes("mine")));
  // The inner put stored "theirs" first, then the outer one carried on and replaced it. Both are
  // in the log, hence the count of 2.
  EXPECT_EQ(*store.peek("meta"), to_bytes("mine"));
  EXPECT_EQ(store.count(StorageOp::Put, "meta"), 2u);
}

}  // namespace
}  // namespace drel::test
