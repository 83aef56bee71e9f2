/*
 * Pins the settings document character by character, then reads it back with toml++ to show that
 * the hand-made rendering is real TOML with the same values. One test writes to a temporary folder
 * to check that an existing file is replaced as a whole. The last test covers the folder prefixes
 * that follow from the content switches.
 */
#include "sync/local/settings_file.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "drel-sync/errors/testing/print_errors.h"
#include "drel-utils/testing/expected.h"

namespace drel::sync_service {
namespace {

namespace fs = std::filesystem;
using ipc::Backend;
using ipc::SyncSettings;

TEST(SettingsFile, PlainSettingsGiveThreeLines) {
  // The defaults show which keys are unconditional; backend, mode, skip_cert_verify and content
  // are left out entirely.
  EXPECT_EQ(settings_toml_text(SyncSettings{}), "enabled = false\ninterval_min = 15\ndevice_name = \"\"\n");
}

TEST(SettingsFile, EveryKeyInItsOrder) {
  // Each optional part gets a value that differs from its default, so that no key is left out and
  // the full order becomes visible.
  SyncSettings s;
  s.enabled = true;
  s.backend = Backend{ipc::S3Backend{"https://s3.example", "eu-1", "bkt", "/p/", "AKID", true}};
  s.interval_min = 30;
  s.mode = ipc::SyncMode::Manual;
  s.device_name = "书房 \"pc\"";
  s.skip_cert_verify = true;
  // Switching off "stats" alone must still list the other five switches with their true values.
  s.content.stats = false;
  EXPECT_EQ(settings_toml_text(s),
            "enabled = true\n"
            "backend = { type = \"s3\", endpoint = \"https://s3.example\", region = \"eu-1\", bucket = \"bkt\", "
            "prefix = \"/p/\", access_key_id = \"AKID\", path_style = true }\n"
            "interval_min = 30\n"
            "mode = \"manual\"\n"
            "device_name = \"书房 \\\"pc\\\"\"\n"
            "skip_cert_verify = true\n"
            "content = { learned = true, completion = true, stats = false, themes = true, extensions = true, "
            "schemas = true }\n");
}

TEST(SettingsFile, BackendKinds) {
  struct Case {
    Backend backend;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {Backend{ipc::WebdavBackend{"https://dav/x/", "me"}},
            "backend = { type = \"webdav\", url = \"https://dav/x/\", user = \"me\" }"},
           {Backend{ipc::OfficialBackend{"42", "a@b"}},
            "backend = { type = \"official\", account_id = \"42\", account = \"a@b\" }"},
           {Backend{ipc::UnknownBackend{}}, "backend = { type = \"unknown\" }"},
       }) {
    SyncSettings s;
    s.backend = c.backend;
    // A mode other than Periodic in each case also fixes its place between the interval and the
    // device name.
    s.mode = ipc::SyncMode::Realtime;
    EXPECT_EQ(settings_toml_text(s),
              "enabled = false\n" + c.line + "\ninterval_min = 15\nmode = \"realtime\"\ndevice_name = \"\"\n");
  }
}

TEST(SettingsFile, TextReadsBackAsTomlWithTheSameValues) {
  SyncSettings s;
  // These values hold what the escaping has to handle: a backslash, a tab, the control bytes 0x01
  // and 0x7F, a line break and a quote. The length 5 counts the bytes of the user name.
  s.backend = Backend{ipc::WebdavBackend{"https://h/\\dav\t", std::string("u\x01\x7f\n\"", 5)}};
  s.device_name = "名\r";
  s.content.themes = false;
  // The parse throws or yields a failed result if a raw control character or an unescaped quote
  // slips into the text, so the comparisons below rest on an independent reader.
  auto doc = toml::parse(settings_toml_text(s));
  EXPECT_EQ(doc["backend"]["url"].value<std::string>(), "https://h/\\dav\t");
  EXPECT_EQ(doc["backend"]["user"].value<std::string>(), std::string("u\x01\x7f\n\"", 5));
  EXPECT_EQ(doc["device_name"].value<std::string>(), "名\r");
  EXPECT_EQ(doc["content"]["themes"].value<bool>(), false);
  EXPECT_EQ(doc["interval_min"].value<int64_t>(), 15);
}

TEST(SettingsFile, ReplacesAnEarlierFileWhole) {
  std::string pattern = (fs::temp_directory_path() / "settings-file-XXXXXX").string();
  // mkdtemp replaces the six X characters in the buffer itself, which is why the pattern is a
  // writable string and not a literal.
  fs::path dir = ::mkdtemp(pattern.data());
  fs::path file = dir / "settings.toml";
  // The comment and the unknown key must both be gone afterwards: the writer does not read or
  // merge the earlier content.
  std::ofstream(file) << "# my notes\nextra = 1\nenabled = true\n";
  ASSERT_HAS_VALUE(write_settings_file(file, SyncSettings{}));
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), settings_toml_text(SyncSettings{}));
  // The temporary file must have been renamed into place, not copied and left behind.
  EXPECT_FALSE(fs::exists(dir / "settings.tmp"));
  fs::remove_all(dir);
}

TEST(ExcludedContentDirs, FollowsTheSwitches) {
  ipc::SyncContent all;
  EXPECT_TRUE(excluded_content_dirs(all).empty());
  // The three learning switches have no folder of their own, so turning them all off excludes
  // nothing.
  ipc::SyncContent learning_off{.learned = false, .completion = false, .stats = false};
  EXPECT_TRUE(excluded_content_dirs(learning_off).empty());
  ipc::SyncContent some{.themes = false, .schemas = false};
  // Themes contribute two entries, and the schemas entry follows directly because extensions stay
  // on.
  EXPECT_EQ(excluded_content_dirs(some), (std::vector<std::string>{"themes", "mobile/skins", "schemas"}));
  ipc::SyncContent none{false, false, false, false, false, false};
  EXPECT_EQ(excluded_content_dirs(none), (std::vector<std::string>{"themes", "mobile/skins", "extensions", "schemas"}));
}

}  // namespace
}  // namespace drel::sync_service
