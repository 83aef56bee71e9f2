/*
 * Checks the framing of the core link through real pipes, from the raw bytes up to decoded
 * messages. A helper feeds prepared bytes from a second thread and closes the write end, so the
 * reader meets a true end of input. The cases cover consecutive frames, input that stops inside
 * the length or the body, undecodable bodies, and the size limit in both directions.
 */
#include "sync/core/core_frames.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "drel-platform/file_system.h"

namespace drel::sync_service {
namespace {

// A pipe whose write end a feeder thread fills and then closes.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_fd_ = fds[0];
    write_fd_ = fds[1];
  }
  // The feeder uses write_fd_, so it is joined before anything is closed. A test that feeds more
  // than the pipe can hold has to read it, or the join never returns.
  ~Pipe() {
    if (feeder_.joinable()) feeder_.join();
    close_write();
    ::close(read_fd_);
  }
  void feed(std::string bytes) {
    // Runs on its own thread because a pipe holds far less than 4 MiB: writing the largest body on
    // the test's thread would block before the reader starts.
    feeder_ = std::thread([this, bytes = std::move(bytes)] {
      (void)platform::write_all(write_fd_, utils::as_bytes(bytes));
      close_write();
    });
  }
  void close_write() {
    if (write_fd_ >= 0) ::close(write_fd_);
    // Makes a second call harmless: the feeder and the destructor both close, and the descriptor
    // number may have been reused in between.
    write_fd_ = -1;
  }
  int read_fd() const { return read_fd_; }
  int write_fd() const { return write_fd_; }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::thread feeder_;
};

// The length as four big-endian bytes: 4194305 is 0x00400001 and gives 00 40 00 01.
std::string prefix(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16 & 0xFF), static_cast<char>(n >> 8 & 0xFF),
          static_cast<char>(n & 0xFF)};
}

std::string frame(std::string_view body) { return prefix(static_cast<std::uint32_t>(body.size())) + std::string(body); }

TEST(FrameIo, ReadsFramesBackToBackThenEnds) {
  Pipe pipe;
  pipe.feed(frame(R"({"type":"shutdown"})") + frame(R"({"type":"command","id":2,"op":"export_key"})"));
  FdReader reader(pipe.read_fd());
  auto first = read_frame(reader);
  ASSERT_TRUE(std::holds_alternative<ipc::ToSync>(first));
  auto second = read_frame(reader);
  ASSERT_TRUE(std::holds_alternative<ipc::ToSync>(second));
  EXPECT_EQ(std::get<ipc::ToSync>(second).get<ipc::CommandMsg>()->id, 2u);
  EXPECT_TRUE(std::holds_alternative<FrameEnd>(read_frame(reader)));
}

TEST(FrameIo, EndInsideTheLengthIsTheEnd) {
  // The explicit lengths matter: built from the literal alone, "\0\0" would be an empty string.
  for (std::string bytes : {std::string(), std::string("\0\0", 2), std::string("\0\0\0", 3)}) {
    Pipe pipe;
    pipe.feed(bytes);
    FdReader reader(pipe.read_fd());
    EXPECT_TRUE(std::holds_alternative<FrameEnd>(read_frame(reader))) << bytes.size();
  }
}

TEST(FrameIo, BadFramesAreErrors) {
  struct Case {
    std::string bytes;
    std::string want;  // part of the error text
  } cases[] = {
      {prefix(4194305), "帧长 4194305 超过上限"},      {prefix(0xFFFFFFFF), "帧长 4294967295 超过上限"},
      {prefix(10) + "{\"ty", "输入在帧体中途结束"},    {prefix(0), "line 1"},
      {frame("{\"type\":\"shutdown\"} {}"), "line 1"},
  };
  for (const auto& c : cases) {
    Pipe pipe;
    pipe.feed(c.bytes);
    FdReader reader(pipe.read_fd());
    auto got = read_frame(reader);
    ASSERT_TRUE(std::holds_alternative<FrameError>(got)) << c.want;
    EXPECT_NE(std::get<FrameError>(got).text.find(c.want), std::string::npos) << std::get<FrameError>(got).text;
  }
}

TEST(FrameIo, LargestBodyPassesBothWays) {
  // A command whose args string fills the body to exactly 4 MiB.
  std::string head = R"({"type":"command","id":1,"op":"sync_now","args":")";
  // The 2 stands for the closing quote and brace, which brings the whole body to exactly the
  // limit.
  std::string body = head + std::string(kMaxFrameBytes - head.size() - 2, 'a') + "\"}";
  ASSERT_EQ(body.size(), kMaxFrameBytes);
  Pipe pipe;
  pipe.feed(frame(body));
  FdReader reader(pipe.read_fd());
  auto got = read_frame(reader);
  ASSERT_TRUE(std::holds_alternative<ipc::ToSync>(got));
  EXPECT_EQ(std::get<ipc::ToSync>(got).get<ipc::CommandMsg>()->args.get_ref<const std::string&>().size(),
            kMaxFrameBytes - head.size() - 2);

  // The limit counts the body without its prefix, so 4194304 bytes pass and one more is refused.
  EXPECT_TRUE(frame_bytes(std::string(kMaxFrameBytes, 'x')));
  auto over = frame_bytes(std::string(kMaxFrameBytes + 1, 'x'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "帧长 4194305 超过上限");
}

// The text alone fills the limit and the JSON around it goes over. The small reply with id 9 is
// then the first frame read back, which shows that the refused one left no bytes in the pipe.
TEST(FrameIo, WriteFrameRefusesAnOversizedMessageWithoutWriting) {
  Pipe pipe;
  ipc::FromSync big{ipc::CommandReplyMsg{1, utils::json::Value(std::string(kMaxFrameBytes, 'x')), std::nullopt}};
  auto written = write_frame(pipe.write_fd(), big);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("超过上限"), std::string::npos);
  ASSERT_TRUE(write_frame(pipe.write_fd(), ipc::FromSync{ipc::CommandReplyMsg{9, std::nullopt, std::nullopt}}));
  pipe.close_write();
  FdReader reader(pipe.read_fd());
  auto body = read_frame_body(reader);
  ASSERT_TRUE(std::holds_alternative<std::string>(body));
  EXPECT_EQ(std::get<std::string>(body), R"({"type":"command_reply","id":9})");
}

}  // namespace
}  // namespace drel::sync_service
