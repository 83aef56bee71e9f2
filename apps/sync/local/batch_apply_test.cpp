/*
 * Runs whole file batches through the store against a temporary user folder and a fake core link,
 * then checks the files left behind, the requests the core heard and their order. The fixture
 * shares the core link, the record of written hashes and the cancel flag with the store, so a test
 * can script replies, read the record or cancel midway. Where something must happen at an exact
 * step, a hook on core requests changes the folder, or a file system subclass intercepts flushes
 * or renames. The last tests cover the copies set aside under the extensions folder, which a scan
 * restores or removes.
 */
#include "sync/local/batch_apply.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include <gtest/gtest.h>

#include "drel-platform/atomic_file.h"
#include "drel-sync/errors/testing/print_errors.h"
#include "drel-utils/sha256.h"
#include "drel-utils/testing/temp_folder.h"
#include "sync/local/testing/fake_core_link.h"
#include "sync/local/user_folder_store.h"

namespace drel::sync_service {
namespace {

namespace fs = std::filesystem;
using testing::FakeCoreLink;
using utils::testing::all_entries;
using utils::testing::read_text;
using utils::testing::TempFolder;
using Strings = std::vector<std::string>;

sync::FileWrite write_of(const std::string& path, const std::string& content) {
  return {path, utils::to_bytes(content)};
}

// One store with all it depends on. The file system is passed as a plain pointer, so a test that
// supplies its own must declare it before the fixture and thereby keep it alive longer.
struct Fixture {
  explicit Fixture(platform::FileSystem* file_system = &platform::system_file_system())
      : core(std::make_shared<FakeCoreLink>()),
        written(std::make_shared<WrittenHashes>()),
        cancel(std::make_shared<std::atomic<bool>>(false)),
        store({user.path(), {}, core, written, cancel, file_system}) {}

  TempFolder user;
  std::shared_ptr<FakeCoreLink> core;
  // Path to hash of what sync itself wrote; a delete is noted as an empty text.
  std::shared_ptr<WrittenHashes> written;
  std::shared_ptr<std::atomic<bool>> cancel;
  // Has to stay the last member: members are built in declaration order, and the store's arguments
  // use the ones above.
  UserFolderStore store;
};

// "extensions/top.txt" lies directly in the extensions folder. After the prefix there is no
// further "/", so it has no extension id and nothing is paused for it.
TEST(BatchApply, PlainFilesNeedNoPauseAndLeaveOnlyTheirTargets) {
  Fixture f;
  f.user.put("old.txt", "bye");
  auto result =
      f.store.apply_changes({write_of("notes/a.txt", "A"), write_of("extensions/top.txt", "T")}, {}, {"old.txt"});
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_TRUE(f.core->log().empty());
  EXPECT_EQ(read_text(f.user / "notes/a.txt"), "A");
  EXPECT_EQ(all_entries(f.user.path()), (Strings{"extensions", "extensions/top.txt", "notes", "notes/a.txt"}));
  EXPECT_EQ(f.written->snapshot(),
            (std::map<std::string, std::string>{{"extensions/top.txt", utils::sha256_hex(utils::as_bytes("T"))},
                                                {"notes/a.txt", utils::sha256_hex(utils::as_bytes("A"))},
                                                {"old.txt", ""}}));
}

// The ids are gathered in a sorted set from writes and deletes together, so "aa" comes before "zz"
// although the write to "zz" is listed first. One suspend and one resume carry the whole list. The
// folder "aa" remains although its only file is deleted, as the batch removes files and not
// folders.
TEST(BatchApply, ExtensionFilesPauseTheirExtensionsInIdOrder) {
  Fixture f;
  f.user.put("extensions/zz/main.lua", "old");
  f.user.put("extensions/aa/gone.lua", "x");
  auto result = f.store.apply_changes({write_of("extensions/zz/main.lua", "new")}, {}, {"extensions/aa/gone.lua"});
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(f.core->log(),
            (Strings{R"(extensions.suspend {"ids":["aa","zz"]})", R"(extensions.resume {"ids":["aa","zz"]})"}));
  EXPECT_EQ(read_text(f.user / "extensions/zz/main.lua"), "new");
  // Set-aside copies are cleaned after the batch.
  EXPECT_EQ(all_entries(f.user.path()),
            (Strings{"extensions", "extensions/aa", "extensions/zz", "extensions/zz/main.lua"}));
}

// After a timeout nobody knows whether the suspend took hold, so a resume is sent to undo it. A
// plain refusal is certain, and the second half expects no resume. In both cases the batch ends
// before the folder is touched.
TEST(BatchApply, SuspendTimeoutIsUndoneOnceAndNothingIsWritten) {
  Fixture f;
  f.core->time_out("extensions.suspend");
  auto result = f.store.apply_writes({write_of("extensions/x/a", "1")});
  EXPECT_EQ(result.error(), sync::LocalError::failed("核心拒绝暂停扩展: 等待核心回应超时"));
  EXPECT_EQ(f.core->log(), (Strings{R"(extensions.suspend {"ids":["x"]})", R"(extensions.resume {"ids":["x"]})"}));
  EXPECT_TRUE(all_entries(f.user.path()).empty());

  Fixture refused;
  refused.core->fail("extensions.suspend", "no");
  EXPECT_EQ(refused.store.apply_writes({write_of("extensions/x/a", "1")}).error(),
            sync::LocalError::failed("核心拒绝暂停扩展: no"));
  EXPECT_EQ(refused.core->log().size(), 1u);
}

// Both resume attempts fail, which makes three requests: one suspend and two resumes. The files
// are already in place by then, so the failure is logged and the batch still succeeds.
TEST(BatchApply, ResumeIsRetriedOnceAndItsFailureDoesNotFailTheBatch) {
  Fixture f;
  f.core->fail("extensions.resume", "a");
  f.core->fail("extensions.resume", "b");
  EXPECT_TRUE(f.store.apply_writes({write_of("extensions/x/a", "1")}));
  EXPECT_EQ(f.core->log().size(), 3u);
}

// The file under "main" exists and is changed inside an edit session, named to the core without
// its "data/" prefix. The one under "extra" is new, so no session is opened for it and the core
// learns of it only through dict.reload, sent after the session has ended.
TEST(BatchApply, EditSessionsOnlyForExistingCoreDataFiles) {
  Fixture f;
  f.user.put("data/main/user.dict.yaml", "old");
  auto result =
      f.store.apply_writes({write_of("data/main/user.dict.yaml", "new"), write_of("data/extra/user.dict.yaml", "n")});
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(f.core->log(), (Strings{"data.editSessions {}", R"(data.beginEdit {"path":"main/user.dict.yaml"})",
                                    R"(data.endEdit {"path":"main/user.dict.yaml"})", "dict.reload {}"}));
}

TEST(BatchApply, ReplacingOnlyExistingDataFilesSendsNoDictReload) {
  Fixture f;
  f.user.put("data/main/user.dict.yaml", "old");
  ASSERT_TRUE(f.store.apply_writes({write_of("data/main/user.dict.yaml", "new")}));
  // The session's end is the last request, so no dict.reload follows: the replaced file's key is
  // among the sessions that were begun.
  EXPECT_EQ(f.core->log().back(), R"(data.endEdit {"path":"main/user.dict.yaml"})");
}

TEST(BatchApply, FileBeingEditedStopsTheBatchBeforeAnyBegin) {
  Fixture f;
  f.user.put("data/phrases.dict.yaml", "old");
  f.user.put("data/charsets/gb.yaml", "old");
  // The number and the bare text are malformed entries. They must be passed over without hiding
  // the valid ones around them.
  f.core->reply(
      "data.editSessions",
      utils::json::Value::parse(R"([{"file":"charsets/gb.yaml"},{"file":7},"x",{"file":"phrases.dict.yaml"}])"));
  auto result = f.store.apply_writes({write_of("data/phrases.dict.yaml", "n"), write_of("data/charsets/gb.yaml", "n")});
  // The files are named in the order of the batch, not in the order of the core's reply.
  EXPECT_EQ(result.error(),
            sync::LocalError::retry_later("phrases.dict.yaml、charsets/gb.yaml 正在被编辑，本轮暂不同步"));
  // The query is the only request: no session was begun, so there is none to end.
  EXPECT_EQ(f.core->log(), (Strings{"data.editSessions {}"}));
  EXPECT_EQ(read_text(f.user / "data/phrases.dict.yaml"), "old");
}

TEST(BatchApply, SessionQueryFailureAndRefusedBegin) {
  Fixture f;
  f.user.put("data/phrases.dict.yaml", "old");
  // Without an answer it is unknown which files are being edited, so the batch fails instead of
  // assuming none are.
  f.core->fail("data.editSessions", "boom");
  EXPECT_EQ(f.store.apply_writes({write_of("data/phrases.dict.yaml", "n")}).error(),
            sync::LocalError::failed("查询编辑会话失败: boom"));

  Fixture g;
  g.user.put("data/a/dicts.toml", "old");
  g.user.put("data/quick_format.toml", "old");
  // Sessions are begun in the order of the writes, so the timeout hits quick_format.toml and
  // a/dicts.toml is never asked for.
  g.core->time_out("data.beginEdit");
  auto result = g.store.apply_writes({write_of("data/quick_format.toml", "n"), write_of("data/a/dicts.toml", "n")});
  EXPECT_EQ(result.error(), sync::LocalError::failed("核心拒绝开始编辑 quick_format.toml: 等待核心回应超时"));
  // The timed-out begin may have reached the core, so it is ended too.
  EXPECT_EQ(g.core->log(), (Strings{"data.editSessions {}", R"(data.beginEdit {"path":"quick_format.toml"})",
                                    R"(data.endEdit {"path":"quick_format.toml"})"}));
  EXPECT_EQ(read_text(g.user / "data/quick_format.toml"), "old");
}

// Only a request that went unanswered is undone: the core's own refusal is final, whatever
// its words.
TEST(BatchApply, ARefusalWordedLikeATimeoutIsNotUndone) {
  Fixture suspend;
  suspend.core->fail("extensions.suspend", std::string(kReplyTimeoutText));
  EXPECT_FALSE(suspend.store.apply_writes({write_of("extensions/x/a", "1")}));
  // A single request, in contrast to the timed-out suspend: the kind of error decides on the undo,
  // not its text.
  EXPECT_EQ(suspend.core->log(), (Strings{R"(extensions.suspend {"ids":["x"]})"}));

  Fixture begin;
  begin.user.put("data/quick_format.toml", "old");
  begin.core->fail("data.beginEdit", std::string(kReplyTimeoutText));
  EXPECT_FALSE(begin.store.apply_writes({write_of("data/quick_format.toml", "n")}));
  EXPECT_EQ(begin.core->log(), (Strings{"data.editSessions {}", R"(data.beginEdit {"path":"quick_format.toml"})"}));
}

// read_file records the hash of what it saw, and for a missing file it records the absence. A file
// that appears later therefore counts as changed, just like one whose content differs.
TEST(BatchApply, FilesChangedSinceReadFailTheBatchBeforeAnyWrite) {
  Fixture f;
  f.user.put("data/main/user.dict.yaml", "read");
  f.user.put("config.toml", "read");
  ASSERT_TRUE(f.store.read_file("data/main/user.dict.yaml"));
  ASSERT_TRUE(f.store.read_file("config.toml"));
  ASSERT_TRUE(f.store.read_file("new.txt"));  // absent when read
  // The core writes while it answers the session query.
  f.core->on_request([&](const std::string& method) {
    // The query comes after the path checks and before the comparison with the recorded hashes, so
    // these edits fall into exactly the gap which that comparison covers.
    if (method != "data.editSessions") return;
    f.user.put("data/main/user.dict.yaml", "core edit");
    f.user.put("config.toml", "user edit");
    f.user.put("new.txt", "appeared");
  });
  auto result = f.store.apply_changes({write_of("data/main/user.dict.yaml", "sync"), write_of("new.txt", "sync")}, {},
                                      {"config.toml"});
  // Writes are listed before deletes. config.toml and new.txt are not core data files, yet they
  // are compared too: any changed path can hold up the batch.
  EXPECT_EQ(result.error(), sync::LocalError::retry_later(
                                "data/main/user.dict.yaml、new.txt、config.toml 在扫描后被核心改动，重新扫描"));
  // The session was opened before the comparison ran, so it has to be closed again even though
  // nothing was written.
  EXPECT_EQ(f.core->log().back(), R"(data.endEdit {"path":"main/user.dict.yaml"})");
  EXPECT_EQ(read_text(f.user / "data/main/user.dict.yaml"), "core edit");
  EXPECT_EQ(read_text(f.user / "config.toml"), "user edit");
  // A hash is noted only when a file's turn to be written or deleted comes, and the batch never
  // got that far.
  EXPECT_TRUE(f.written->snapshot().empty());
}

// What the core is told after the batch can take long; a death then must find the batch
// already noted, so the note comes when the folder holds it all and before any of that.
TEST(BatchApply, TheBatchIsTakenBeforeTheCoreHearsOfIt) {
  Fixture f;
  f.user.put("data/main/user.dict.yaml", "old");
  f.user.put("extensions/zz/gone.lua", "x");
  Strings heard_before;
  bool folder_held_it = false;
  auto result =
      f.store.apply_batch({write_of("data/main/user.dict.yaml", "new"), write_of("extensions/zz/main.lua", "m")}, {},
                          {"extensions/zz/gone.lua"}, [&] {
                            // The log and the folder are captured inside the callback, because
                            // later requests would blur the picture once the call has returned.
                            heard_before = f.core->log();
                            folder_held_it = read_text(f.user / "data/main/user.dict.yaml") == "new" &&
                                             read_text(f.user / "extensions/zz/main.lua") == "m" &&
                                             !fs::exists(f.user / "extensions/zz/gone.lua");
                          });
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_TRUE(folder_held_it);
  // At this moment the extension is still paused and the session still open: neither data.endEdit
  // nor extensions.resume has been sent.
  EXPECT_EQ(heard_before, (Strings{R"(extensions.suspend {"ids":["zz"]})", "data.editSessions {}",
                                   R"(data.beginEdit {"path":"main/user.dict.yaml"})"}));
  EXPECT_GT(f.core->log().size(), heard_before.size());  // end of the session, reload, resume
}

TEST(BatchApply, ABatchThatFailsIsNeverTaken) {
  Fixture f;
  f.user.put("config.toml", "read");
  ASSERT_TRUE(f.store.read_file("config.toml"));
  // The content no longer matches the hash recorded by read_file, so the batch stops before its
  // first write and the callback is not reached.
  f.user.put("config.toml", "changed since");
  bool taken = false;
  auto result = f.store.apply_batch({write_of("config.toml", "sync")}, {}, {}, [&] { taken = true; });
  ASSERT_FALSE(result);
  EXPECT_FALSE(taken);
}

// The requests follow a fixed order, not the order of the files: the schema is written first, yet
// schema.reloadFiles comes third. The two theme files are merged into one request with both ids.
TEST(BatchApply, ReloadNoticesInTheirOrder) {
  Fixture f;
  auto result = f.store.apply_changes({write_of("schemas/pinyin.schema.yaml", "s"), write_of("themes/dark/a.yaml", "t"),
                                       write_of("themes/light/b.yaml", "t"), write_of("system.softkeyboard.toml", "k"),
                                       write_of("compat.toml", "c"), write_of("emoji/x.txt", "e")},
                                      {}, {"data/gone.txt"});
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(f.core->log(),
            (Strings{"config.reload {}", "compat.reload {}", R"(schema.reloadFiles {"ids":["pinyin"]})",
                     R"(theme.reloadFiles {"ids":["dark","light"]})", "dict.reload {}", "softkeyboard.reload {}"}));
  Fixture g;
  // A schema name with an extra dot and a theme file lying directly in the themes folder yield no
  // id, so these requests go out without a list.
  ASSERT_TRUE(g.store.apply_writes({write_of("schemas/a.b.schema.yaml", "s"), write_of("themes/x.yaml", "t")}));
  EXPECT_EQ(g.core->log(), (Strings{"schema.reloadFiles {}", "theme.reloadFiles {}"}));
}

// The files are already in place when notices are sent, so a refused one neither fails the batch
// nor holds back those after it.
TEST(BatchApply, FailedNoticeIsLoggedAndTheNextFollows) {
  Fixture f;
  f.core->fail("config.reload", "x");
  ASSERT_TRUE(f.store.apply_writes({write_of("config.toml", "c"), write_of("compat.toml", "c")}));
  EXPECT_EQ(f.core->log(), (Strings{"config.reload {}", "compat.reload {}"}));
}

TEST(BatchApply, UnsafePathsRefusedBeforeAnything) {
  // The last entry states its length, because a string built from the literal alone would end at
  // the null byte and become the ordinary name "a".
  for (std::string bad : std::initializer_list<std::string>{"../escape.txt", "/etc/passwd", "a/../../b", "c:x", "a\\b",
                                                            std::string("a\0b", 3)}) {
    Fixture f;
    // "ok.txt" is acceptable and would be written first, yet it must not appear: every path is
    // checked before any change.
    EXPECT_EQ(f.store.apply_changes({write_of("ok.txt", "x")}, {}, {bad}).error(), "拒绝写入不安全的路径: " + bad);
    // Paths that are only listed as executable go through the same check as writes and deletes.
    EXPECT_EQ(f.store.apply_changes({}, {bad}, {}).error(), "拒绝写入不安全的路径: " + bad);
    EXPECT_TRUE(all_entries(f.user.path()).empty());
    EXPECT_TRUE(f.core->log().empty());
  }
}

// Covers an existing file behind a link, a new file behind a link, and a link one level below a
// real extension folder. Each existing folder above the target is opened in turn, and a link among
// them refuses the whole path, for writes and deletes alike.
TEST(BatchApply, PlantedFolderLinksAreRefusedAndNothingOutsideIsTouched) {
  TempFolder outside;
  outside.put("victim.txt", "keep");
  Fixture f;
  fs::create_directory_symlink(outside.path(), f.user / "themes");
  f.user.put("extensions/e/real.txt", "x");
  fs::create_directory_symlink(outside.path(), f.user / "extensions/e/sub");
  for (std::string path :
       std::initializer_list<std::string>{"themes/victim.txt", "themes/new.txt", "extensions/e/sub/victim.txt"}) {
    EXPECT_EQ(f.store.apply_writes({write_of(path, "evil")}).error(), "拒绝写入不安全的路径: " + path);
    EXPECT_EQ(f.store.apply_deletes({path}).error(), "拒绝写入不安全的路径: " + path);
  }
  // The paths are checked before extensions.suspend as well, so not even the extension path caused
  // a request.
  EXPECT_TRUE(f.core->log().empty());
  EXPECT_EQ(all_entries(outside.path()), (Strings{"victim.txt"}));
  EXPECT_EQ(read_text(outside / "victim.txt"), "keep");
}

// A link at the target's own name is allowed, unlike one in the folders above it. The rename
// replaces the link itself and the delete removes it, so the file it points to is never opened.
// Under an extension the link is first moved aside like a file, then cleaned up after the batch.
TEST(BatchApply, FinalLinksAreReplacedOrRemovedNotFollowed) {
  TempFolder outside;
  outside.put("victim.txt", "keep");
  Fixture f;
  fs::create_symlink(outside / "victim.txt", f.user / "a.txt");
  fs::create_symlink(outside / "victim.txt", f.user / "b.txt");
  fs::create_directories(f.user / "extensions/e");
  fs::create_symlink(outside / "victim.txt", f.user / "extensions/e/c.txt");
  ASSERT_TRUE(f.store.apply_changes({write_of("a.txt", "mine")}, {}, {"b.txt", "extensions/e/c.txt"}));
  EXPECT_FALSE(fs::is_symlink(f.user / "a.txt"));
  EXPECT_EQ(read_text(f.user / "a.txt"), "mine");
  // symlink_status looks at the link itself; a plain exists would follow it and report on the file
  // outside.
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.user / "b.txt")));
  EXPECT_EQ(read_text(outside / "victim.txt"), "keep");
  EXPECT_EQ(all_entries(outside.path()), (Strings{"victim.txt"}));
}

// The extension path is the delicate one. There the old entry is normally renamed aside first, and
// a rename would carry off a folder with everything in it. Only regular files, links and missing
// entries are moved aside, so the folder stays and the operation fails as it does elsewhere.
TEST(BatchApply, FolderWhereAFileGoesFailsThatPathAndStaysInPlace) {
  const std::string folder_error = platform::SysError{EISDIR}.text();
  for (std::string path : {"themes/a.txt", "extensions/e/a.lua"}) {
    Fixture f;
    f.user.put(path + "/inner.txt", "keep");
    EXPECT_EQ(f.store.apply_writes({write_of(path, "new")}).error(), "写入 " + path + " 失败: " + folder_error);
    EXPECT_EQ(f.store.apply_deletes({path}).error(), "删除 " + path + " 失败: " + folder_error);
    EXPECT_EQ(read_text(f.user / (path + "/inner.txt")), "keep") << path;
    fs::path parent = (f.user / path).parent_path();
    // The exact listing also shows that the failed write left no temporary beside the folder.
    EXPECT_EQ(all_entries(parent),
              (Strings{"a" + (f.user / path).extension().string(), (f.user / path).filename().string() + "/inner.txt"}))
        << path;
  }
}

// The link appears while the core answers the session query, after the batch's path check has
// passed. It is caught when the folders are opened for the write itself. The dictionary file comes
// earlier in the batch and keeps its new content, since finished writes are not rolled back.
TEST(BatchApply, LinkPlantedMidBatchFailsThatFileOnly) {
  TempFolder outside;
  Fixture f;
  f.user.put("dir/a.txt", "old");
  f.core->on_request([&](const std::string& method) {
    if (method != "data.editSessions") return;
    fs::remove_all(f.user / "dir");
    fs::create_directory_symlink(outside.path(), f.user / "dir");
  });
  f.user.put("data/phrases.dict.yaml", "old");  // makes the batch ask for sessions
  auto result = f.store.apply_writes({write_of("data/phrases.dict.yaml", "n"), write_of("dir/a.txt", "evil")});
  ASSERT_FALSE(result);
  // Only the start is compared, because the rest is the system's own error text.
  EXPECT_TRUE(result.error().text.starts_with("写入 dir/a.txt 失败: ")) << result.error().text;
  EXPECT_TRUE(all_entries(outside.path()).empty());
  EXPECT_EQ(read_text(f.user / "data/phrases.dict.yaml"), "n");
}

TEST(BatchApply, ReplacedFilesKeepTheirPermissionBits) {
  Fixture f;
  f.user.put("run.sh", "old");
  fs::permissions(f.user / "run.sh", fs::perms(0750));
  ASSERT_TRUE(f.store.apply_writes({write_of("run.sh", "new"), write_of("fresh.sh", "n")}));
  struct stat st {};
  ASSERT_EQ(::stat((f.user / "run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat((f.user / "fresh.sh").c_str(), &st), 0);
  // A new file gets 0666 less the process's umask: with 022 that makes 0644.
  EXPECT_EQ(
      st.st_mode & 07777, 0666u & ~[] {
        // The umask can only be read by setting it, so it is set to 0 and put back at once.
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
}

// Records which folders were flushed, by inode.
class FlushLog : public platform::FileSystem {
 public:
  std::set<ino_t> flushed_folders;
  // Files are flushed through this call too, so only descriptors of folders are noted. The real
  // flush still runs.
  platform::SysResult<void> sync(int fd) override {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) flushed_folders.insert(st.st_ino);
    return FileSystem::sync(fd);
  }
};

// Writing a/b/c.txt adds "a" to the root, "b" to "a" and the file to "b". Each of these three
// folders must be flushed, or a crash could lose the new entry and everything below it. The set
// must match exactly, so a flush of any other folder would fail the test as well.
TEST(BatchApply, NewFoldersAreFlushedIntoTheirParents) {
  FlushLog file_system;
  Fixture f(&file_system);
  ASSERT_TRUE(f.store.apply_writes({write_of("a/b/c.txt", "x")}));
  auto inode = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
  };
  EXPECT_EQ(file_system.flushed_folders,
            (std::set<ino_t>{inode(f.user.path()), inode(f.user / "a"), inode(f.user / "a/b")}));
}

// Fails moving a new temporary onto one name, like a file the core holds open.
class FailingRename : public platform::FileSystem {
 public:
  // Compared with the name inside its folder, not with the whole path.
  std::string blocked;
  platform::SysResult<void> rename_at(int a, const std::string& from, int b, const std::string& to) override {
    // The suffix test confines the failure to the new temporary. Moving the old file aside, and
    // above all moving it back to the blocked name, must still work, or the old file could not be
    // restored.
    if (to == blocked && from.ends_with(platform::kUserTempSuffix)) return std::unexpected(platform::SysError{EACCES});
    return FileSystem::rename_at(a, from, b, to);
  }
};

TEST(BatchApply, FailedWriteKeepsTheOldFileAndStopsTheBatch) {
  FailingRename file_system;
  file_system.blocked = "main.lua";
  Fixture f(&file_system);
  f.user.put("extensions/e/main.lua", "old");
  f.user.put("later.txt", "stays");
  // The new hash is noted before the write is tried, so a failure has to put this earlier value
  // back.
  f.written->set("extensions/e/main.lua", "earlier");
  auto result = f.store.apply_changes(
      {write_of("first.txt", "1"), write_of("extensions/e/main.lua", "new"), write_of("never.txt", "n")}, {},
      {"later.txt"});
  EXPECT_EQ(result.error(), "写入 extensions/e/main.lua 失败: " + platform::SysError{EACCES}.text());
  EXPECT_EQ(read_text(f.user / "extensions/e/main.lua"), "old");
  // A failed batch keeps what it had finished: the first write stays, while the third write and
  // the delete are never made.
  EXPECT_EQ(read_text(f.user / "first.txt"), "1");
  EXPECT_EQ(read_text(f.user / "later.txt"), "stays");
  // No temporary and no set-aside copy may remain, including a temporary that was made ahead for
  // never.txt.
  EXPECT_EQ(all_entries(f.user.path()),
            (Strings{"extensions", "extensions/e", "extensions/e/main.lua", "first.txt", "later.txt"}));
  EXPECT_EQ(f.written->get("extensions/e/main.lua"), "earlier");
  EXPECT_EQ(f.written->get("never.txt"), std::nullopt);
}

TEST(BatchApply, CancelDuringWritesSkipsTheRestButEndsSessionsAndSendsReloads) {
  Fixture f;
  f.user.put("data/phrases.dict.yaml", "old");
  f.core->on_request([&](const std::string& method) {
    if (method == "data.beginEdit") f.cancel->store(false);
  });
  // Cancel once the first file has been renamed into place.
  class CancelAfterFirstRename : public platform::FileSystem {
   public:
    std::atomic<bool>* cancel = nullptr;
    platform::SysResult<void> rename_at(int a, const std::string& from, int b, const std::string& to) override {
      // The real rename runs before the flag is set, so the first file lands and the cancel is
      // noticed before the second write begins.
      auto done = FileSystem::rename_at(a, from, b, to);
      cancel->store(true);
      return done;
    }
  } file_system;
  Fixture g(&file_system);
  // The fixture needs the file system to be built and the file system needs the fixture's flag, so
  // the pointer is filled in afterwards. No rename may pass through before this line.
  file_system.cancel = g.cancel.get();
  g.user.put("data/phrases.dict.yaml", "old");
  g.user.put("gone.txt", "stays");
  auto result = g.store.apply_changes({write_of("data/phrases.dict.yaml", "new"), write_of("config.toml", "c")}, {},
                                      {"gone.txt"});
  // The flag is checked before each write, so config.toml is never renamed into place, and the
  // failed writes keep the deletes from starting.
  EXPECT_EQ(result.error(), sync::LocalError::cancelled("同步已取消"));
  EXPECT_EQ(read_text(g.user / "data/phrases.dict.yaml"), "new");
  EXPECT_FALSE(fs::exists(g.user / "config.toml"));
  EXPECT_TRUE(fs::exists(g.user / "gone.txt"));
  // The opened session is ended despite the cancel. No reload follows, because the one finished
  // file was replaced inside that session.
  EXPECT_EQ(g.core->log(), (Strings{"data.editSessions {}", R"(data.beginEdit {"path":"phrases.dict.yaml"})",
                                    R"(data.endEdit {"path":"phrases.dict.yaml"})"}));
}

TEST(BatchApply, CancelBeforeTheBatchTouchesNothing) {
  Fixture f;
  f.cancel->store(true);
  // Cancelling ahead of time is noticed before the core is asked about sessions and before any
  // temporary is made.
  EXPECT_EQ(f.store.apply_writes({write_of("a.txt", "x")}).error(), sync::LocalError::cancelled("同步已取消"));
  EXPECT_TRUE(all_entries(f.user.path()).empty());
}

// A missing file or a missing folder above it counts as already deleted. The extension is paused
// and the reload noted by path alone, whether or not a file was there. The reload goes out before
// the resume, since the whole batch runs inside the pause.
TEST(BatchApply, DeletingMissingFilesSucceedsAndStillNotesReloads) {
  Fixture f;
  ASSERT_TRUE(f.store.apply_deletes({"config.toml", "nowhere/x.txt", "extensions/e/gone.lua"}));
  EXPECT_EQ(f.core->log(),
            (Strings{R"(extensions.suspend {"ids":["e"]})", "config.reload {}", R"(extensions.resume {"ids":["e"]})"}));
}

// Four leftovers, four outcomes. An old copy whose file is missing comes back, and one whose file
// exists is dropped. gone.lua has both an old copy and a deleted one; the deletion wins and both
// go. The half-written temporary is neither restored nor listed.
TEST(SetAside, LeftoversAreRestoredOrRemovedAtTheNextScan) {
  Fixture f;
  std::string old_copy =
      platform::temp_path_beside(f.user / "extensions/e/missing.lua", platform::kSetAsideOldSuffix).filename();
  std::string stale_copy =
      platform::temp_path_beside(f.user / "extensions/e/kept.lua", platform::kSetAsideOldSuffix).filename();
  std::string gone_old =
      platform::temp_path_beside(f.user / "extensions/e/gone.lua", platform::kSetAsideOldSuffix).filename();
  std::string gone_del =
      platform::temp_path_beside(f.user / "extensions/e/gone.lua", platform::kSetAsideDelSuffix).filename();
  std::string tmp = platform::temp_path_beside(f.user / "extensions/e/kept.lua", platform::kUserTempSuffix).filename();
  f.user.put("extensions/e/" + old_copy, "previous");
  f.user.put("extensions/e/kept.lua", "current");
  f.user.put("extensions/e/" + stale_copy, "previous");
  f.user.put("extensions/e/" + gone_old, "x");
  f.user.put("extensions/e/" + gone_del, "x");
  f.user.put("extensions/e/" + tmp, "half");
  auto scanned = f.store.scan_files();
  ASSERT_TRUE(scanned);
  EXPECT_EQ(scanned->paths.rest(), (Strings{"extensions/e/kept.lua", "extensions/e/missing.lua"}));
  EXPECT_EQ(read_text(f.user / "extensions/e/missing.lua"), "previous");
  // Temporaries are never restored nor listed; they stay as dot-names.
  EXPECT_EQ(all_entries(f.user / "extensions/e"), (Strings{"." + tmp.substr(1), "kept.lua", "missing.lua"}));
}

TEST(SetAside, NewestOfSeveralCopiesComesBack) {
  Fixture f;
  fs::path target = f.user / "extensions/e/a.lua";
  std::string older = platform::temp_path_beside(target, platform::kSetAsideOldSuffix).filename();
  // The same target gives a different name on each call, so both copies can lie side by side.
  std::string newer = platform::temp_path_beside(target, platform::kSetAsideOldSuffix).filename();
  f.user.put("extensions/e/" + older, "older");
  f.user.put("extensions/e/" + newer, "newer");
  // Moves the older copy's times far into the past. Two files written in quick succession could
  // otherwise be too close to tell apart.
  struct timeval early[2] = {{1000, 0}, {1000, 0}};
  ::utimes((f.user / ("extensions/e/" + older)).c_str(), early);
  ASSERT_TRUE(f.store.scan_files());
  EXPECT_EQ(read_text(target), "newer");
  EXPECT_EQ(all_entries(f.user / "extensions/e"), (Strings{"a.lua"}));
}

// The name takes 240 + 4 = 244 bytes, close to the 255 that common Linux file systems allow. When
// no set-aside name fits, that step is skipped and the file is replaced or unlinked directly, so
// long names can still be changed.
TEST(SetAside, LongExtensionNamesAreReplacedDirectly) {
  Fixture f;
  std::string name = std::string(240, 'n') + ".lua";
  std::string path = "extensions/e/" + name;
  f.user.put(path, "old");
  ASSERT_TRUE(f.store.apply_writes({write_of(path, "new")}));
  EXPECT_EQ(read_text(f.user / path), "new");
  ASSERT_TRUE(f.store.apply_deletes({path}));
  EXPECT_TRUE(all_entries(f.user / "extensions/e").empty());
}

}  // namespace
}  // namespace drel::sync_service
