#include "drel-sync/engine/key_space.h"

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

// A key is remembered while switched off only when a content kind's folder alone keeps it
// out: the device's own folders and files never are, whatever lies around them.
TEST(KeySpace, KeptWhileSwitchedOffOnlyUnderTheFolderOfAContentKind) {
  const KeySpace keys(LocalNamespace{"g", DeviceKind::Desktop},
                      ExcludedPaths({"themes", "themes/mine", "own"},
                                    [](std::string_view name) { return name == "secrets.bin.bad.1"; }));
  struct Case {
    const char* key;
    bool takes_part;
    bool kept;
  };
  const Case cases[] = {
      {"desktop/themes/a.yaml", false, true},
      {"desktop/themes/mine/a.yaml", false, false},
      {"own/x.json", false, false},
      {"secrets.bin.bad.1", false, false},
      {"notes.txt", true, false},
      {"a/.hidden", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keys.takes_part(c.key), c.takes_part) << c.key;
    EXPECT_EQ(keys.kept_while_switched_off(c.key), c.kept) << c.key;
  }
}

}  // namespace
}  // namespace drel::sync
