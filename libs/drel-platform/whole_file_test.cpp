#include "drel-platform/whole_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "drel-utils/testing/temp_folder.h"

namespace drel::platform {
namespace {

std::string as_string(const utils::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Writes `size` bytes of a repeating pattern to `path` and returns them.
std::string write_file_of_size(const std::filesystem::path& path, std::size_t size) {
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i * 7 % 26);
  std::ofstream(path, std::ios::binary) << content;
  return content;
}

// Sizes around the pieces a descriptor is read in.
TEST(WholeFile, ReadsEveryByteOfAFileOfAnySize) {
  utils::testing::TempFolder folder;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{16383}, std::size_t{16384}, std::size_t{16385},
                           std::size_t{1} << 20}) {
    const auto path = folder.path() / ("file" + std::to_string(size));
    const std::string content = write_file_of_size(path, size);
    auto read = read_whole_file(path);
    ASSERT_TRUE(read && *read) << size;
    EXPECT_EQ(as_string(**read), content) << size;
  }
  auto missing = read_whole_file(folder.path() / "missing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto a_folder = read_whole_file(folder.path());
  ASSERT_FALSE(a_folder);
  EXPECT_EQ(a_folder.error().code, EISDIR);
}

// From where the descriptor stands, and from a pipe, whose size is not known beforehand.
TEST(WholeFile, TheRestOfADescriptorFromWhereItStandsOrFromAPipe) {
  utils::testing::TempFolder folder;
  const std::string content(40000, 'x');
  const auto path = folder.path() / "file";
  std::ofstream(path, std::ios::binary) << content << "end";
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 39999, SEEK_SET), 39999);
  auto rest = read_rest(fd);
  ::close(fd);
  ASSERT_TRUE(rest);
  EXPECT_EQ(as_string(*rest), "xend");

  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ASSERT_EQ(::write(ends[1], "piped", 5), 5);
  ::close(ends[1]);
  auto piped = read_rest(ends[0]);
  ::close(ends[0]);
  ASSERT_TRUE(piped);
  EXPECT_EQ(as_string(*piped), "piped");
}

// Read straight into a text: files of every size around the first read's room, a file whose size
// stat does not tell (a named pipe, written to while it is read), a missing file and a folder.
TEST(WholeFile, ATextReadWholeHoldsEveryByteOfTheFile) {
  utils::testing::TempFolder folder;
  std::string text = "left over";
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{16383}, std::size_t{16384}, std::size_t{16385},
                           std::size_t{1} << 20}) {
    const auto path = folder.path() / ("file" + std::to_string(size));
    const std::string content = write_file_of_size(path, size);
    auto read = read_whole_text(path, text);
    ASSERT_TRUE(read && *read) << size;
    EXPECT_EQ(text, content) << size;
  }

  const auto fifo = folder.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string piped(100000, 'p');
  piped += "end";
  std::thread writer([&] {
    // A reader that stops early must fail the test, not end the process.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    const int out = ::open(fifo.c_str(), O_WRONLY);
    for (std::size_t at = 0; out >= 0 && at < piped.size();) {
      const ssize_t n = ::write(out, piped.data() + at, piped.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    if (out >= 0) ::close(out);
  });
  auto read = read_whole_text(fifo, text);
  writer.join();
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(text, piped);

  auto missing = read_whole_text(folder.path() / "missing", text);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_EQ(text, "");
  auto a_folder = read_whole_text(folder.path(), text);
  ASSERT_FALSE(a_folder);
  EXPECT_EQ(a_folder.error().code, EISDIR);
}

// Pieces as the reader asks for them: every byte in order, then empty pieces; a folder's read
// fails, and the failure is what finish gives, also to a reader that stopped before the end.
TEST(WholeFile, APieceAtATimeAsTheReaderAsks) {
  utils::testing::TempFolder folder;
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{65537}, std::size_t{1} << 20}) {
    const auto path = folder.path() / ("file" + std::to_string(size));
    const std::string content = write_file_of_size(path, size);
    auto pieces = FilePieces::open(path);
    ASSERT_TRUE(pieces && *pieces) << size;
    std::string read;
    for (std::string_view piece = (*pieces)->next(); !piece.empty(); piece = (*pieces)->next()) read += piece;
    EXPECT_EQ(read, content) << size;
    EXPECT_TRUE((*pieces)->next().empty());
    EXPECT_TRUE((*pieces)->finish()) << size;
  }
  auto stopped = FilePieces::open(folder.path() / "file1048576");
  ASSERT_TRUE(stopped && *stopped);
  EXPECT_EQ((*stopped)->next().size(), std::size_t{65536});
  EXPECT_TRUE((*stopped)->finish());

  auto missing = FilePieces::open(folder.path() / "missing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto a_folder = FilePieces::open(folder.path());
  ASSERT_TRUE(a_folder && *a_folder);
  EXPECT_TRUE((*a_folder)->next().empty());
  auto failed = (*a_folder)->finish();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, EISDIR);
}

}  // namespace
}  // namespace drel::platform
