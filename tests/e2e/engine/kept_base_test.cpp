// A merge needs the version both sides come from, and the store may no longer have it:
// collected while the device was away, or never stored because the round that read it died.
// The device held that version itself, so its edits still merge: no value goes stale or
// stays only in a conflict copy.
#include <gtest/gtest.h>

#include "three_devices.h"

namespace drel::test {
namespace {

class KeptBaseTest : public ThreeDevicesTest {};

// b's saved version is collected while b is offline; b's edit and a's newer one of another
// key merge as if it were there.
TEST_F(KeptBaseTest, ACollectedSavedVersionStillMerges) {
  struct Case {
    std::string key;
    std::string first;
    std::string by_a;
    std::string by_b;
    std::string merged;  // a settings file is written anew, without its last line end
  };
  const Case cases[] = {
      {"f.toml", "a = 1\nb = 1\n", "a = 2\nb = 1\n", "a = 1\nb = 2\n", "a = 2\nb = 2"},
      {"u.dict.yaml", "---\nname: u\n...\nx\tx\t1\ny\ty\t1\n", "---\nname: u\n...\nx\tx\t2\ny\ty\t1\n",
       "---\nname: u\n...\nx\tx\t1\ny\ty\t2\n", "---\nname: u\n...\nx\tx\t2\ny\ty\t2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    a.folder.set(c.key, c.first);
    sync_ok(a);
    sync_ok(b);
    a.folder.set(c.key, c.by_a);
    sync_ok(a);
    b.folder.set(c.key, c.by_b);
    store.erase(blob_key_of(c.first));
    sync_ok(b);
    sync_ok(a);
    for (Device* device : {&a, &b}) EXPECT_EQ(device->folder.content(c.key), c.merged) << device->id();
    EXPECT_EQ(b.folder.files().size(), a.folder.files().size()) << "no conflict copy";
  }
}

// b's round merges a's version into b's edit, publishes and dies inside its batch: the
// folder keeps b's edit, whose content the store never received. a goes on from the
// published merge, b edits again; the next merge starts from b's unstored edit.
TEST_F(KeptBaseTest, AnEditAKilledRoundReadAndNeverStoredStillMerges) {
  a.folder.set("f.toml", "a = 1\nb = 1\nc = 1\n");
  sync_ok(a);
  sync_ok(b);
  a.folder.set("f.toml", "a = 2\nb = 1\nc = 1\n");
  sync_ok(a);
  b.folder.set("f.toml", "a = 1\nb = 2\nc = 1\n");
  killed_inside_batch(b);
  sync_ok(a);
  a.folder.set("f.toml", "a = 2\nb = 2\nc = 3\n");
  sync_ok(a);
  b.folder.set("f.toml", "a = 1\nb = 4\nc = 1\n");
  store.erase(blob_key_of("a = 1\nb = 1\nc = 1\n"));
  sync_ok(b);
  sync_ok(a);
  for (Device* device : {&a, &b}) EXPECT_EQ(device->folder.content("f.toml"), "a = 2\nb = 4\nc = 3") << device->id();
  EXPECT_EQ(b.folder.files().size(), 1u) << "no conflict copy";
}

}  // namespace
}  // namespace drel::test
