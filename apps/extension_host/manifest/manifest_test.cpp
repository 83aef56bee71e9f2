/*
 * Runs load_extension_manifest on real folders and compares the loaded fields or the error text.
 * The fixture's extension() writes a program and a manifest under a temporary root, a test may
 * then change that folder, for instance by adding links, and error_of() loads it and reduces the
 * outcome to one string. Faults that lie in the manifest's text alone are mostly rows of a table
 * run through NameTheFault, while those that need a special file layout have tests of their own.
 * The expectations take the host's platform name to be "windows" and the system's error messages
 * to have POSIX wording.
 */
#include "extension_host/manifest/manifest.h"

#include <fstream>

#include <gtest/gtest.h>

#include "drel-utils/testing/temp_folder.h"

namespace drel::ext_host {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object, and with it a new `folder_`, for each test and each
// table row, so ids such as "ext" can recur.
class ManifestTest : public ::testing::Test {
 protected:
  // An extension folder with a program file "bin/run" and the given manifest text.
  fs::path extension(const std::string& id, const std::string& manifest) {
    fs::path dir = root_ / id;
    fs::create_directories(dir / "bin");
    // A regular file is enough here: the loader looks neither at the program's content nor at its
    // execute bit.
    std::ofstream(dir / "bin" / "run") << "#!/bin/sh\n";
    // Binary mode keeps a line feed from being widened to two bytes on Windows, which the exact
    // sizes in the size test depend on.
    std::ofstream(dir / "extension.toml", std::ios::binary) << manifest;
    return dir;
  }

  std::string error_of(const fs::path& dir) {
    auto loaded = load_extension_manifest(dir);
    // Success gives a marker string, so one comparison covers both outcomes.
    return loaded ? "<loaded>" : loaded.error();
  }

  utils::testing::TempFolder folder_;
  // Must stay below `folder_`: members are built in the order they are declared, and this
  // reference is taken from that one.
  const fs::path& root_ = folder_.path();
};

// The byte order mark in front of the first key must not reach the TOML reader as text, and the
// name must fall back to the id.
TEST_F(ManifestTest, MinimalManifestLoads) {
  auto dir = extension("ext-1",
                       "\xEF\xBB\xBF"
                       "exe = \"bin/run\"\n");
  auto m = load_extension_manifest(dir);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->id, "ext-1");
  EXPECT_EQ(m->name, "ext-1");
  EXPECT_EQ(m->folder, dir);
  // The temporary root may itself lie behind a link, so the expected path is made canonical too.
  EXPECT_EQ(m->exe, fs::canonical(dir / "bin" / "run"));
  EXPECT_TRUE(m->args.empty() && m->want.empty() && m->protocol.empty() && m->option.empty());
}

// A manifest over 1 MiB is refused before it is read whole; one of exactly 1 MiB loads.
TEST_F(ManifestTest, SizeIsLimitedToOneMebibyte) {
  const std::string head = "exe = \"bin/run\"\n#";
  // The "#" at the end of `head` opens a comment that the letters fill: head, size - head - 1
  // letters and one line feed add up to exactly `size` bytes.
  auto of_size = [&](std::size_t size) { return head + std::string(size - head.size() - 1, 'x') + "\n"; };
  EXPECT_EQ(error_of(extension("at-limit", of_size(1'048'576))), "<loaded>");
  EXPECT_EQ(error_of(extension("over-limit", of_size(1'048'577))), "扩展清单过大");
}

TEST_F(ManifestTest, FullManifestLoads) {
  // The "windows" path holds backslashes and an inner ".", which the loader reduces to bin/run.
  // The "linux" entry names a file that does not exist, so a successful load also shows that it
  // was not picked.
  auto dir = extension("full", R"(name = "Full"
exe = { windows = "bin\\.\\run", linux = "x" }
args = ["--a", "b"]
protocol = [1, 4294967295]
want = ["key.class", "mode"]
[[option]]
key = "size"
type = "number"
default = 5
min = 0
max = 10
[[option]]
key = "style"
type = "choice"
default = "a"
choices = [["a"], { value = "b", label = "B" }]
)");
  auto m = load_extension_manifest(dir);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->name, "Full");
  EXPECT_EQ(m->args, (std::vector<std::string>{"--a", "b"}));
  EXPECT_EQ(m->protocol, (std::vector<std::uint32_t>{1, 4294967295u}));
  ASSERT_EQ(m->option.size(), 2u);
  // The one-element form `["a"]` carries no label; it stays empty here and is not filled from the
  // value.
  EXPECT_EQ(std::get<option_kind::Choice>(m->option[1].kind).choices[0].label, "");
}

struct Case {
  const char* name;
  std::string manifest;
  std::string error;  // the whole text, or its last line for format errors
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ManifestErrors : public ManifestTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ManifestErrors, NameTheFault) {
  std::string error = error_of(extension("ext", GetParam().manifest));
  // A format error spans several lines with the position and the marked source line, so only the
  // cause at its end is compared. Other errors must match in full.
  if (error.starts_with("extension.toml 格式错误: ")) {
    ASSERT_TRUE(error.ends_with(GetParam().error)) << error;
  } else {
    EXPECT_EQ(error, GetParam().error);
  }
}

// The lambda at the end makes each row's name part of the test's name, so names must be unique and
// hold only letters, digits and underscores. The rows "exe_dot_start" and "exe_parent" point at a
// program that does exist once the path is resolved, which shows that the text of the path alone
// is refused.
INSTANTIATE_TEST_SUITE_P(
    Load, ManifestErrors,
    ::testing::Values(
        Case{"no_exe", "name = \"x\"\n", "missing field `exe`"},
        Case{"exe_number", "exe = 5\n", "data did not match any variant of untagged enum ExeSpec"},
        Case{"exe_table_bad_entry", "exe = { windows = \"bin/run\", mac = 1 }\n",
             "data did not match any variant of untagged enum ExeSpec"},
        Case{"other_platform_only", "exe = { linux = \"bin/run\" }\n", "没有 windows 平台的 exe"},
        Case{"exe_empty", "exe = \"\"\n", "exe `` 必须是扩展目录内的相对路径"},
        Case{"exe_dot_start", "exe = \"./bin/run\"\n", "exe `./bin/run` 必须是扩展目录内的相对路径"},
        Case{"exe_parent", "exe = \"bin/../bin/run\"\n", "exe `bin/../bin/run` 必须是扩展目录内的相对路径"},
        Case{"exe_root", "exe = \"/bin/sh\"\n", "exe `/bin/sh` 必须是扩展目录内的相对路径"},
        Case{"exe_drive", "exe = 'C:\\x.exe'\n", "exe `C:\\x.exe` 必须是扩展目录内的相对路径"},
        Case{"exe_missing", "exe = \"bin/nope\"\n", "exe `bin/nope` 不存在: No such file or directory"},
        Case{"exe_directory", "exe = \"bin\"\n", "exe `bin` 不在扩展目录内或不是文件"},
        Case{"protocol_negative", "exe = \"bin/run\"\nprotocol = [-1]\n", "invalid value: integer `-1`, expected u32"},
        Case{"protocol_too_big", "exe = \"bin/run\"\nprotocol = [4294967296]\n",
             "invalid value: integer `4294967296`, expected u32"},
        Case{"args_number", "exe = \"bin/run\"\nargs = [\"a\", 1]\n", "invalid type: integer `1`, expected a string"},
        Case{"option_single_table", "exe = \"bin/run\"\n[option]\nkey = \"a\"\n",
             "invalid type: map, expected a sequence"},
        Case{"option_no_type", "exe = \"bin/run\"\n[[option]]\nkey = \"a\"\n", "missing field `type`"},
        Case{"option_bad_type", "exe = \"bin/run\"\n[[option]]\nkey = \"a\"\ntype = \"text\"\n",
             "unknown variant `text`, expected one of `choice`, `bool`, `number`"},
        Case{"bool_default_string", "exe = \"bin/run\"\n[[option]]\nkey = \"a\"\ntype = \"bool\"\ndefault = \"yes\"\n",
             "invalid type: string \"yes\", expected a boolean"},
        Case{"choice_empty_array",
             "exe = \"bin/run\"\n[[option]]\nkey = \"a\"\ntype = \"choice\"\ndefault = \"x\"\nchoices = [[]]\n",
             "invalid length 0, expected struct Choice with 2 elements"},
        Case{"choice_empty",
             "exe = \"bin/run\"\n[[option]]\nkey = \"a\"\ntype = \"choice\"\ndefault = \"x\"\nchoices = []\n",
             "选项 `a` 的默认值 `x` 不在可选值里"},
        Case{"number_out_of_range",
             "exe = \"bin/run\"\n[[option]]\nkey = \"n\"\ntype = \"number\"\ndefault = 150\nmin = 0\nmax = 100\n",
             "选项 `n` 的默认值 150 不在 0~100 内"},
        Case{"number_min_above_max",
             "exe = \"bin/run\"\n[[option]]\nkey = \"n\"\ntype = \"number\"\ndefault = 0.5\nmin = 10\nmax = 0\n",
             "选项 `n` 的默认值 0.5 不在 10~0 内"},
        Case{"number_nan",
             "exe = \"bin/run\"\n[[option]]\nkey = \"n\"\ntype = \"number\"\ndefault = nan\nmin = 0\nmax = 1\n",
             "选项 `n` 的默认值 NaN 不在 0~1 内"},
        Case{"option_key_upper", "exe = \"bin/run\"\n[[option]]\nkey = \"A\"\ntype = \"bool\"\ndefault = true\n",
             "选项键 `A` 不合法（只许小写字母、数字、-、_）"},
        Case{"option_key_twice",
             "exe = \"bin/run\"\n[[option]]\nkey = \"a\"\ntype = \"bool\"\ndefault = true\n"
             "[[option]]\nkey = \"a\"\ntype = \"bool\"\ndefault = false\n",
             "选项键 `a` 重复"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ManifestTest, FormatErrorsPointAtTheLine) {
  std::string error = error_of(extension("ext", "exe = \"bin/run\"\nargs = 7\n"));
  // In `args = 7` the value stands in column 8, so seven spaces precede the mark after the bar and
  // its own space.
  EXPECT_EQ(error,
            "extension.toml 格式错误: TOML parse error at line 2, column 8\n"
            "  |\n2 | args = 7\n  |        ^\ninvalid type: integer `7`, expected a sequence");
}

TEST_F(ManifestTest, TextsTheTomlReaderCannotTakeSafelyAreRefusedBeforeParsing) {
  // A full-width full stop typed at the start of a line, outside any string.
  std::string error = error_of(extension("ext", "exe = \"bin/run\"\n。name = \"x\"\n"));
  EXPECT_EQ(error,
            "extension.toml 格式错误: TOML parse error at line 2, column 1\n"
            "  |\n2 | 。name = \"x\"\n  | ^\n字符串和注释之外不能有非 ASCII 字符");
  // Non-ASCII text inside strings and comments stays fine.
  EXPECT_EQ(error_of(extension("ok", "# 扩展。\nname = \"中文名。\"\nexe = \"bin/run\"\n")), "<loaded>");
  // 50,000 nested table levels (about 100 KB) used to overflow the reader's stack.
  std::string deep = "exe = \"bin/run\"\n[k";
  // Counts from 1 because "[k" already holds the first level: 1 + 49,999 makes 50,000.
  for (int i = 1; i < 50'000; ++i) deep += ".k";
  deep += "]\n";
  error = error_of(extension("deep", deep));
  // The error quotes the whole faulty line, about 100 KB here, so a failing check prints only 80
  // characters of it.
  EXPECT_TRUE(error.starts_with("extension.toml 格式错误: TOML parse error at line 2, column ")) << error.substr(0, 80);
  EXPECT_TRUE(error.ends_with("\nTOML 嵌套超过 128 层")) << error.substr(error.size() - 80);
}

TEST_F(ManifestTest, FolderNameRules) {
  extension("ext", "exe = \"bin/run\"\n");
  // The path leads to an existing folder, but its last component is "..", which is no usable id
  // and is refused before a file is opened.
  EXPECT_EQ(error_of(root_ / "ext" / ".."), "目录名不是合法 UTF-8");
  auto upper = extension("Ext", "exe = \"bin/run\"\n");
  EXPECT_EQ(error_of(upper), "扩展 id `Ext` 不合法（只许小写字母、数字、-、_）");
  // The manifest is read before the folder is made canonical, so an absent folder shows up as a
  // manifest that cannot be read.
  EXPECT_EQ(error_of(root_ / "absent"), "读 extension.toml 失败: No such file or directory");
}

TEST_F(ManifestTest, FilesThatAreNotUtf8OrNotRegularAreRefused) {
  auto dir = extension("ext", "exe = \"bin/run\"\nname = \"\xff\"\n");
  EXPECT_EQ(error_of(dir), "读 extension.toml 失败: stream did not contain valid UTF-8");
  // The plain file has to go first, as create_symlink fails when the name is already taken.
  fs::remove(dir / "extension.toml");
  fs::create_symlink("/dev/zero", dir / "extension.toml");
  EXPECT_EQ(error_of(dir), "读 extension.toml 失败: not a regular file");
}

TEST_F(ManifestTest, LinksLeavingTheFolderAreRefused) {
  auto dir = extension("ext", "exe = \"bin/out\"\n");
  // The text "bin/out" passes the check for a relative path; only the canonical path, which lies
  // outside the folder, gives the link away.
  fs::create_symlink("/bin/sh", dir / "bin" / "out");
  EXPECT_EQ(error_of(dir), "exe `bin/out` 不在扩展目录内或不是文件");
  // A sibling whose name only begins like the folder does not count as inside.
  auto sibling = extension("ext2", "exe = \"x\"\n");
  std::ofstream(root_ / "ext2-evil") << "";
  fs::create_symlink(root_ / "ext2-evil", sibling / "x");
  EXPECT_EQ(error_of(sibling), "exe `x` 不在扩展目录内或不是文件");
  // A link that stays inside is fine.
  auto inside = extension("ext3", "exe = \"y\"\n");
  fs::create_symlink(inside / "bin" / "run", inside / "y");
  EXPECT_TRUE(load_extension_manifest(inside));
}

TEST_F(ManifestTest, LinkedFolderIsResolvedForTheCheck) {
  auto real = extension("real", "exe = \"bin/run\"\n");
  fs::create_symlink(real, root_ / "alias");
  // Folder and program both resolve to paths under "real", so the inside check passes, while the
  // id and the folder keep the name "alias" that was asked for.
  auto m = load_extension_manifest(root_ / "alias");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->id, "alias");
  EXPECT_EQ(m->folder, root_ / "alias");
}

}  // namespace
}  // namespace drel::ext_host
