/*
 * Checks the path rules and the key mapping against tables of literal paths, then the filter that
 * combines them. The mapping is tried from a desktop and from a mobile device, since the same key
 * can be valid on one and foreign to the other. A round trip over sample paths ties the two
 * directions together, so a new category rule has to be made in a way that both follow.
 */
#include "drel-sync/keys/file_categories.h"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

TEST(IsSyncable, NeverSyncedNames) {
  // Grouped by rule: malformed paths and hidden segments first, then endings and marks in the file
  // name, then names reserved at the top, and last the tables and statistics below "data".
  for (const char* path : {"",
                           "/a",
                           "a\\b",
                           "a//b",
                           "a/",
                           "./a",
                           "a/./b",
                           "a/../b",
                           ".git/config",
                           "a/.hidden",
                           "a/.b/c",
                           "foo.tmp",
                           "a/x.bak-1",
                           "x.conflict-pc-2024-01-01.txt",
                           "a.db",
                           "a.sys_hash",
                           "b.redb",
                           "c.wjl",
                           "d.sealed",
                           "e.legacy",
                           "f.lock",
                           "charsets",
                           "charsets/a.txt",
                           "screenshots/x.png",
                           "meta.toml",
                           "logs/a.txt",
                           "state",
                           "cache/x",
                           "groups/g/config.toml",
                           "service/x",
                           "desktop/a",
                           "userdata.redb.state",
                           "user_config.seen",
                           "datadir.conf",
                           "data/stats/2024-01.toml",
                           "data/x/temp.dict.yaml",
                           "data/freq.table.yaml",
                           "data/a/b/draft.dict.yaml",
                           "data/assoc.table.yaml",
                           "data/completion.table.yaml",
                           "data/.backup/sync/x"}) {
    EXPECT_FALSE(is_syncable(path)) << path;
  }
}

TEST(IsSyncable, SyncedNames) {
  // Near misses of the rules above: reserved names below the top, a learning table or "stats"
  // outside "data", ".tmp" in the middle of a name, and dots that do not begin a segment.
  for (const char* path : {"config.toml", "sub/user_config.seen", "sub/datadir.conf", "mobile", "mobile/skins/x.png",
                           "data/main/user.dict.yaml", "temp.dict.yaml", "x/data/stats/a", "data", "stats/a",
                           "themes/a.yaml", "a.tmp.txt", "a..b", "sub/logs/a", "\xE4\xB8\xAD.txt"}) {
    EXPECT_TRUE(is_syncable(path)) << path;
  }
}

TEST(FileCategory, Rules) {
  struct Case {
    const char* path;
    FileCategory category;
  };
  // The pairs show where depth matters. "dicts.toml" is a Group file only at
  // "data/{name}/dicts.toml", with "charsets" excepted; one level higher or lower it is Shared.
  const Case cases[] = {
      {"config.toml", FileCategory::Group},
      {"sub/config.toml", FileCategory::Shared},
      {"compat.toml", FileCategory::Group},
      {"drel_setting.toml", FileCategory::Group},
      {"drel_setting_hide.toml", FileCategory::Group},
      {"schema_overrides", FileCategory::Group},
      {"schema_overrides/a/b.yaml", FileCategory::Group},
      {"mobile/keyboard.yaml", FileCategory::Group},
      {"mobile/skins/x/y.png", FileCategory::Platform},
      {"mobile", FileCategory::Shared},
      {"data/mydict/dicts.toml", FileCategory::Group},
      {"data/charsets/dicts.toml", FileCategory::Shared},
      {"data/a/b/dicts.toml", FileCategory::Shared},
      {"data/dicts.toml", FileCategory::Shared},
      {"themes/a.yaml", FileCategory::Platform},
      {"themes", FileCategory::Platform},
      {"extensions/e/extension.toml", FileCategory::Platform},
      {"schemas/a.yaml", FileCategory::Shared},
  };
  for (const auto& c : cases) EXPECT_EQ(file_category(c.path), c.category) << c.path;
}

TEST(KeyMapping, DesktopInGroupG1) {
  LocalNamespace ns{"g1", DeviceKind::Desktop};
  EXPECT_EQ(local_to_remote_key("themes/a.yaml", ns), "desktop/themes/a.yaml");
  EXPECT_EQ(remote_to_local_path("desktop/themes/a.yaml", ns), "themes/a.yaml");
  EXPECT_EQ(local_to_remote_key("config.toml", ns), "groups/g1/config.toml");
  EXPECT_EQ(remote_to_local_path("groups/g1/config.toml", ns), "config.toml");
  EXPECT_EQ(local_to_remote_key("data/main/user.dict.yaml", ns), "data/main/user.dict.yaml");
  EXPECT_EQ(remote_to_local_path("data/main/user.dict.yaml", ns), "data/main/user.dict.yaml");
  // Without a slash "mobile" is no prefix but an ordinary Shared path.
  EXPECT_EQ(remote_to_local_path("mobile", ns), "mobile");
  // Refused for different reasons: another platform or group, a path whose category does not fit
  // its prefix ("groups/g1/notes.txt"), a prefix left out ("themes/a.yaml"), no path after the
  // group, and files below "mobile/" that a desktop leaves alone.
  for (const char* key : {"mobile/themes/a.yaml", "groups/g2/config.toml", "groups/g1/mobile/keyboard.yaml",
                          "groups/g1/notes.txt", "desktop/config.toml", "groups/g1", "themes/a.yaml",
                          "desktop/mobile/skins/a", "config.toml", "mobile/keyboard.yaml"}) {
    EXPECT_EQ(remote_to_local_path(key, ns), std::nullopt) << key;
  }
}

TEST(KeyMapping, MobileDevice) {
  LocalNamespace ns{"phones", DeviceKind::Mobile};
  EXPECT_EQ(local_to_remote_key("mobile/keyboard.yaml", ns), "groups/phones/mobile/keyboard.yaml");
  EXPECT_EQ(remote_to_local_path("groups/phones/mobile/keyboard.yaml", ns), "mobile/keyboard.yaml");
  // The first "mobile" is the platform prefix and the second is the folder itself, so the way back
  // must take off just one.
  EXPECT_EQ(local_to_remote_key("mobile/skins/x/y.png", ns), "mobile/mobile/skins/x/y.png");
  EXPECT_EQ(remote_to_local_path("mobile/mobile/skins/x/y.png", ns), "mobile/skins/x/y.png");
  EXPECT_EQ(remote_to_local_path("desktop/themes/a.yaml", ns), std::nullopt);
  // The counterpart of the desktop case: here the "mobile" prefix is the device's own, and what
  // follows need not lie in the "mobile" folder.
  EXPECT_EQ(remote_to_local_path("mobile/themes/a.yaml", ns), "themes/a.yaml");
}

TEST(KeyMapping, InverseForEveryPathThisDeviceProduces) {
  const char* paths[] = {"config.toml",
                         "schema_overrides/x.yaml",
                         "mobile/keyboard.yaml",
                         "mobile/skins/a/b",
                         "data/d/dicts.toml",
                         "themes/t.yaml",
                         "extensions/e/x",
                         "a/b/c.txt",
                         "mobile",
                         "data/charsets/dicts.toml"};
  for (DeviceKind kind : {DeviceKind::Desktop, DeviceKind::Mobile}) {
    LocalNamespace ns{"grp", kind};
    for (const char* path : paths) {
      // Desktop devices leave everything below "mobile/" to the mobile devices.
      bool desktop_mobile_file = kind == DeviceKind::Desktop && std::string_view(path).starts_with("mobile/");
      // Both calls use the same namespace, so the group and platform checks pass and a lost path
      // can only come from the category or the desktop rule.
      auto back = remote_to_local_path(local_to_remote_key(path, ns), ns);
      if (desktop_mobile_file) {
        EXPECT_EQ(back, std::nullopt) << path;
      } else {
        EXPECT_EQ(back, path) << path;
      }
    }
  }
}

TEST(KeyMapping, PrefixTestAndRoundFilter) {
  // Prefixes carry no trailing slash; one with several segments is matched as a whole.
  std::vector<std::string> excluded = {"themes", "mobile/skins"};
  EXPECT_TRUE(is_under_any_prefix(excluded, "themes"));
  EXPECT_TRUE(is_under_any_prefix(excluded, "themes/a.yaml"));
  EXPECT_FALSE(is_under_any_prefix(excluded, "themes2/a.yaml"));
  EXPECT_TRUE(is_under_any_prefix(excluded, "mobile/skins/a"));
  // The path is shorter than the prefix "mobile/skins", and a partial match does not count.
  EXPECT_FALSE(is_under_any_prefix(excluded, "mobile/skin"));
  EXPECT_FALSE(is_under_any_prefix({}, "a"));

  LocalNamespace ns{"g1", DeviceKind::Desktop};
  // Numbered copies "secrets.bin.bad.N".
  const auto numbered = [](std::string_view name) {
    constexpr std::string_view kHead = "secrets.bin.bad.";
    // The length test demands at least one digit; without it the bare "secrets.bin.bad." would
    // pass, as there would be no wrong character to find.
    return name.size() > kHead.size() && name.starts_with(kHead) &&
           name.find_first_not_of("0123456789", kHead.size()) == std::string_view::npos;
  };
  const ExcludedPaths left_out(excluded, numbered);
  // Excluded as "themes/a.yaml": the prefixes are compared after the platform prefix is gone.
  EXPECT_FALSE(key_takes_part(ns, left_out, "desktop/themes/a.yaml"));
  // With no exclusions the same key takes part, so the refusal above comes from the prefix alone.
  EXPECT_TRUE(key_takes_part(ns, {}, "desktop/themes/a.yaml"));
  EXPECT_TRUE(key_takes_part(ns, left_out, "groups/g1/config.toml"));
  // Refused by the mapping, before the exclusions are asked.
  EXPECT_FALSE(key_takes_part(ns, left_out, "groups/g2/config.toml"));
  // This key and the next map to themselves and are refused by is_syncable, not by the exclusions.
  EXPECT_FALSE(key_takes_part(ns, left_out, "data/x/temp.dict.yaml"));
  EXPECT_FALSE(key_takes_part(ns, left_out, "a/.hidden"));
  // A family of numbered names at the top, with what lies below them.
  EXPECT_FALSE(key_takes_part(ns, left_out, "secrets.bin.bad.2"));
  // The test sees only the first segment, so a match covers what lies below it.
  EXPECT_FALSE(key_takes_part(ns, left_out, "secrets.bin.bad.2/x"));
  // These three fail the name test in turn: no "." after "bad", a character that is no digit after
  // the number, and a first segment that is "notes".
  EXPECT_TRUE(key_takes_part(ns, left_out, "secrets.bin.badge"));
  EXPECT_TRUE(key_takes_part(ns, left_out, "secrets.bin.bad.2.txt"));
  EXPECT_TRUE(key_takes_part(ns, left_out, "notes/secrets.bin.bad.2"));
}

}  // namespace
}  // namespace drel::sync
