#include "drel-sync/engine/conflict_copy.h"

#include <gtest/gtest.h>

#include "backends/memory_local_store.h"

namespace drel::sync {
namespace {

// A device id from a peer's entry becomes part of a file name in the user folder: anything
// but an id is refused before a name is made, whatever kept it since it was read.
TEST(ConflictCopyName, ADeviceThatIsNoDeviceIdMakesNoName) {
  test::MemoryLocalStore store;
  const KeySpace keys(LocalNamespace{"g", DeviceKind::Desktop}, {});
  const std::string key = keys.key_of("notes/a.txt");
  const utils::Bytes content = utils::to_bytes("theirs");
  for (const std::string_view device : {"evil/sub", "a/../../x", "pc\n1", "", "PC"}) {
    auto name = conflict_copy_name(key, keys, store, device, "2026-01-02", content, {});
    ASSERT_FALSE(name) << device;
    EXPECT_EQ(name.error().kind, SyncError::Kind::Crypto) << device;
  }
  auto name = conflict_copy_name(key, keys, store, "pc-2", "2026-01-02", content, {});
  ASSERT_TRUE(name);
  EXPECT_EQ(keys.path_of(*name), "notes/a.conflict-pc-2-2026-01-02.txt");
}

}  // namespace
}  // namespace drel::sync
