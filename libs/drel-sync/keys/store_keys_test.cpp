/*
 * Pins the store's key strings to literal text and checks how keys from a listing are accepted or
 * refused. The builders are compared with full paths and fed back through the two parsers, so a
 * change of layout on one side alone fails here. The other tests give is_safe_key,
 * child_name_under and the parsers keys that differ from a good one in a single respect, which
 * shows which rule refuses each.
 */
#include "drel-sync/keys/store_keys.h"

#include <gtest/gtest.h>

#include "drel-sync/net/storage_backend.h"

namespace drel::sync {
namespace {

TEST(StoreKeys, Layout) {
  EXPECT_EQ(meta_key(), "drelinput-sync/v1/meta.json");
  EXPECT_EQ(manifest_key("pc-1", 12), "drelinput-sync/v1/devices/pc-1/manifest.12");
  EXPECT_EQ(device_info_key("pc-1"), "drelinput-sync/v1/devices/pc-1/info");
  EXPECT_EQ(blob_key("abc"), "drelinput-sync/v1/blobs/abc");
  EXPECT_EQ(learn_index_key("pc-1", 3), "drelinput-sync/v1/learn/pc-1/index.3");
  EXPECT_EQ(learn_object_key("pc-1", "n"), "drelinput-sync/v1/learn/pc-1/obj/n");
  EXPECT_EQ(parse_manifest_key(manifest_key("a", 9)), (DeviceGeneration{"a", 9}));
  EXPECT_EQ(split_learn_key(learn_index_key("a", 9)), (DeviceGeneration{"a", 9}));
}

TEST(StoreKeys, SafeKeys) {
  EXPECT_TRUE(is_safe_key("blobs/abc"));
  // Only a whole segment of "." or ".." is refused, so "b.c" and "..d" pass, as does a multi-byte
  // UTF-8 character.
  EXPECT_TRUE(is_safe_key("a/b.c/..d/\xE4\xB8\xAD"));
  EXPECT_TRUE(is_safe_key("a/\xC2\xA0"));  // U+00A0 is not a control character
  // C2 85 and C2 9F are the UTF-8 forms of U+0085 and U+009F, the latter being the last C1
  // control. The NUL case passes its length of 3, since without it the string would end at "a", a
  // good key.
  for (std::string key :
       {std::string(""), std::string("/a"), std::string("a/"), std::string("a//b"), std::string("a/./b"),
        std::string("a/.."), std::string("."), std::string("a\\b"), std::string("a\tb"), std::string("a\x7f"),
        std::string("a\xC2\x85"), std::string("a\xC2\x9F"), std::string("a\nb"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(is_safe_key(key)) << key;
  }
}

TEST(StoreKeys, ChildNamesUnder) {
  std::vector<ObjectEntry> listing;
  for (const char* key :
       {"root/devices/pc-1/info", "root/devices/pc-1", "root/devices/-pc/info", "root/devices/PC/info",
        "root/devices/abcdefghijklmnopqrstuvwxy/info", "root/devices/pc-1/manifest.3", "other/devices/pc-2/info",
        "root/devices/pc-2/x/y", "root/devices//info"}) {
    listing.push_back(ObjectEntry{key, 0, std::nullopt});
  }
  // pc-1 comes twice, from its info and its manifest.3, and pc-2 once, from the deeper x/y. The
  // others drop out: no further "/", a leading hyphen, capitals, a 25-letter name, another root,
  // an empty segment.
  EXPECT_EQ(child_names_under(listing, "root/devices/"), (std::vector<std::string>{"pc-1", "pc-1", "pc-2"}));
}

TEST(StoreKeys, ChildNameUnderOneKey) {
  EXPECT_EQ(child_name_under("root/learn/pc-1/index.3", "root/learn/"), "pc-1");
  EXPECT_EQ(child_name_under("root/learn/pc-1", "root/learn/"), std::nullopt);
  EXPECT_EQ(child_name_under("root/learn/Pc/x", "root/learn/"), std::nullopt);
  EXPECT_EQ(child_name_under("root/other/pc/x", "root/learn/"), std::nullopt);
}

TEST(StoreKeys, ParseManifestKey) {
  const std::string d = "drelinput-sync/v1/devices/";
  EXPECT_EQ(parse_manifest_key(d + "pc-1/manifest.12"), (DeviceGeneration{"pc-1", 12}));
  EXPECT_EQ(parse_manifest_key(d + "pc-1/manifest.+12"), (DeviceGeneration{"pc-1", 12}));
  EXPECT_EQ(parse_manifest_key(d + "pc-1/manifest.0"), (DeviceGeneration{"pc-1", 0}));
  // 9007199254740991 is 2^53 - 1, the largest generation accepted; 9007199254740992 in the list
  // below is the first one refused.
  EXPECT_EQ(parse_manifest_key(d + "pc-1/manifest.9007199254740991"), (DeviceGeneration{"pc-1", 9007199254740991ull}));
  // 18446744073709551616 is 2^64 and does not fit the integer, while 18446744073709551615 fits and
  // is refused only by the store's own limit.
  for (std::string key :
       {d + "pc-1/manifest.", d + "pc-1/manifest.+", d + "pc-1/manifest.-1", d + "pc-1/manifest.++1",
        d + "pc-1/manifest.12.bak", d + "pc-1/manifest.18446744073709551616", d + "pc-1/manifest.18446744073709551615",
        d + "pc-1/manifest.9007199254740992", d + "pc-1/manifest.99999999999999999999999", d + "pc-1/x/manifest.3",
        d + "pc-1/manifest.3/x", d + "PC/manifest.1", d + "manifest.1", "x/" + d + "pc-1/manifest.1", d + "pc-1/info",
        d + "pc-1/manifest. 1"}) {
    EXPECT_EQ(parse_manifest_key(key), std::nullopt) << key;
  }
}

TEST(StoreKeys, SplitLearnKey) {
  const std::string l = "drelinput-sync/v1/learn/";
  EXPECT_EQ(split_learn_key(l + "pc-1/index.42"), (DeviceGeneration{"pc-1", 42}));
  EXPECT_EQ(split_learn_key(l + "pc-1/index.+7"), (DeviceGeneration{"pc-1", 7}));
  // Objects share the lane prefix with indexes, so obj/abc must not read as a generation. The last
  // key has a good index name but lies under devices/.
  for (std::string key : {l + "pc-1/obj/abc", l + "pc-1/index.", l + "-pc/index.1", l + "pc-1/index.4x",
                          l + "pc-1/index.9007199254740992", l + "pc-1/index.1/x",
                          std::string("drelinput-sync/v1/devices/pc-1/index.1")}) {
    EXPECT_EQ(split_learn_key(key), std::nullopt) << key;
  }
}

}  // namespace
}  // namespace drel::sync
