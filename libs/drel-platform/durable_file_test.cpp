/*
 * Runs the durable write and rename steps on real files in a temporary folder. Tests of order use
 * RecordingFileSystem, which notes each write, sync and rename and then makes the real call, so
 * both the sequence and the resulting contents can be compared. Opens and mode changes are not
 * recorded. The tests of existing names, links and permissions use the system's own FileSystem and
 * look at the error codes and the files left behind.
 */
#include "drel-platform/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "drel-utils/testing/temp_folder.h"

namespace drel::platform {
namespace {

namespace fs = std::filesystem;

// Records the order of the calls that change or flush the disk.
class RecordingFileSystem : public FileSystem {
 public:
  std::vector<std::string> calls;
  SysResult<std::size_t> write_some(int fd, utils::ByteView bytes) override {
    calls.push_back("write");
    // Accept one byte at a time: short writes must be continued.
    return FileSystem::write_some(fd, bytes.first(std::min<std::size_t>(bytes.size(), 1)));
  }
  SysResult<void> sync(int fd) override {
    calls.push_back("sync");
    return FileSystem::sync(fd);
  }
  SysResult<void> rename_at(int a, const std::string& from, int b, const std::string& to) override {
    calls.push_back("rename");
    return FileSystem::rename_at(a, from, b, to);
  }
};

TEST(DurableFile, WritesFlushesRenamesThenFlushesFolder) {
  utils::testing::TempFolder dir;
  RecordingFileSystem recording;
  fs::path temp = dir.path() / ".t.tmp";
  ASSERT_TRUE(write_synced(recording, temp, utils::as_bytes("abc"), CreateMode::Exclusive));
  ASSERT_TRUE(rename_durably(recording, temp, dir.path() / "t"));
  // Three writes are the three bytes of "abc", accepted one per call. The first sync is the file's
  // and must precede the rename; the second is the folder's and must follow it.
  EXPECT_EQ(recording.calls, (std::vector<std::string>{"write", "write", "write", "sync", "rename", "sync"}));
  EXPECT_EQ(utils::testing::read_text(dir.path() / "t"), "abc");
}

TEST(DurableFile, PiecesAreWrittenInOrderThenFlushed) {
  utils::testing::TempFolder dir;
  RecordingFileSystem recording;
  // The old content is longer than the new on purpose: without O_TRUNC the file would end up as
  // "abcuch longer old content".
  std::ofstream(dir.path() / "t") << "a much longer old content";
  auto written = write_synced_pieces(recording, dir.path() / "t", CreateMode::Truncate, [](const PieceSink& sink) {
    // The empty piece leaves no "write" in the record, because write_all makes no call for an
    // empty view: "ab" gives two and "c" one.
    for (std::string_view piece : {"ab", "", "c"}) {
      if (auto done = sink(utils::as_bytes(piece)); !done) return done;
    }
    return SysResult<void>{};
  });
  ASSERT_TRUE(written);
  EXPECT_EQ(recording.calls, (std::vector<std::string>{"write", "write", "write", "sync"}));
  EXPECT_EQ(utils::testing::read_text(dir.path() / "t"), "abc");
}

TEST(DurableFile, APieceThatFailsEndsTheWriteUnflushed) {
  utils::testing::TempFolder dir;
  RecordingFileSystem recording;
  // This fill fails without using its sink, so the record stays empty: no write was tried, and the
  // error returned before the sync. The open came earlier, so an empty "t" exists by then.
  auto written = write_synced_pieces(recording, dir.path() / "t", CreateMode::Exclusive, [](const PieceSink&) {
    return SysResult<void>(std::unexpected(SysError{ENOSPC}));
  });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, ENOSPC);
  EXPECT_TRUE(recording.calls.empty());
}

TEST(DurableFile, ExclusiveRefusesAnExistingNameAndLinksAreNeverFollowed) {
  utils::testing::TempFolder dir;
  std::ofstream(dir.path() / "taken") << "keep";
  auto taken = write_synced(system_file_system(), dir.path() / "taken", utils::as_bytes("x"), CreateMode::Exclusive);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, EEXIST);
  // The link points at a file that exists, so a followed link would have let Truncate empty
  // "taken" and write "x" there. Reading "keep" at the end rules that out for both attempts.
  fs::create_symlink(dir.path() / "taken", dir.path() / "link");
  auto linked = write_synced(system_file_system(), dir.path() / "link", utils::as_bytes("x"), CreateMode::Truncate);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().code, ELOOP);
  EXPECT_EQ(utils::testing::read_text(dir.path() / "taken"), "keep");
}

TEST(DurableFile, PermissionBitsAreAppliedExactly) {
  utils::testing::TempFolder dir;
  auto root = system_file_system().open_at(AT_FDCWD, dir.path().string(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(root);
  // Creation alone is subject to the umask: under 077 the open would leave 0700, and the later
  // chmod_fd brings it to 0750.
  ASSERT_TRUE(write_synced_at(system_file_system(), root->get(), "run.sh", utils::as_bytes("#!/bin/sh\n"),
                              CreateMode::Exclusive, 0750u));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "run.sh").c_str(), &st), 0);
  // The mask drops the file type from st_mode, which for a regular file reads 0100750, and keeps
  // the set-id and sticky bits in the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

}  // namespace
}  // namespace drel::platform
