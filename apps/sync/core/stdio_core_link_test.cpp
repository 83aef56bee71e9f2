/*
 * Runs the link and the frame reader over real pipes, with the test playing the core. The out pipe
 * carries requests from the link to the test, and the in pipe carries frames from the test to
 * read_core_frames. Blocking requests run in std::async so the test can read their frames and
 * answer them. Reading a request's frame also proves that its slot is registered, which is what
 * makes the order of later steps dependable.
 */
#include "sync/core/stdio_core_link.h"

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "drel-platform/file_system.h"
#include "drel-utils/log.h"
#include "sync/core/core_frames.h"
#include "sync/core/stdin_reader.h"

namespace drel::sync_service {
namespace {

using namespace std::chrono_literals;
using utils::json::Value;

// Owns both ends of a pipe; the link and the reader only borrow the descriptors, so an Fds must
// outlive them.
struct Fds {
  int read = -1;
  int write = -1;
  Fds() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Fds() {
    close_write();
    ::close(read);
  }
  // Can be called early to signal end of input; the -1 keeps the destructor from closing the
  // descriptor twice.
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// Reads the request frames the link writes and returns their ids in order.
Value next_body(FdReader& reader) {
  // Blocks until one frame arrives and returns its whole parsed body, so callers pick out the id
  // or other fields themselves.
  auto raw = read_frame_body(reader);
  EXPECT_TRUE(std::holds_alternative<std::string>(raw));
  return Value::parse(std::get<std::string>(raw));
}

TEST(StdioCoreLink, RequestGetsItsReplyByIdAndIdsCountFromOne) {
  Fds out;
  StdioCoreLink link(out.write, 5s);
  FdReader core_side(out.read);
  auto first = std::async(std::launch::async, [&] { return link.core_request("data.beginEdit", Value{{"a", 1}}); });
  // Waiting for the first frame before starting the second request fixes the ids at 1 and 2.
  Value request = next_body(core_side);
  EXPECT_EQ(request, (Value{{"type", "request"}, {"id", 1}, {"method", "data.beginEdit"}, {"params", {{"a", 1}}}}));
  auto second = std::async(std::launch::async, [&] { return link.core_request("data.endEdit", nullptr); });
  Value request2 = next_body(core_side);
  EXPECT_EQ(request2["id"], 2);
  // Answered in reverse order, so a link that matched replies by arrival would hand "two" to the
  // first request.
  link.deliver_reply(2, Value("two"));
  link.deliver_reply(1, std::unexpected(std::string("")));
  auto got2 = second.get();
  ASSERT_TRUE(got2);
  EXPECT_EQ(*got2, "two");
  auto got1 = first.get();
  ASSERT_FALSE(got1);
  EXPECT_EQ(got1.error().kind, CoreError::Kind::Refused);
  EXPECT_EQ(log_text(got1.error()), "");
  link.deliver_reply(77, Value(1));  // nobody waits: discarded quietly
}

TEST(StdioCoreLink, TimesOutAndDiscardsALateReply) {
  Fds out;
  StdioCoreLink link(out.write, 50ms);
  // Nobody reads the pipe, but the small frame fits in its buffer, so the write succeeds and the
  // 50 ms wait runs out.
  auto got = link.core_request("x", nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, CoreError::Kind::TimedOut);
  EXPECT_EQ(log_text(got.error()), "等待核心回应超时");
  // The timeout removed id 1 from the pending map, so this finds no slot.
  link.deliver_reply(1, Value(1));
}

TEST(StdioCoreLink, WriteFailureFailsTheRequestAtOnce) {
  // Descriptor -1 makes the write itself fail, so the request returns without using its 5 s wait.
  StdioCoreLink link(-1, 5s);
  auto got = link.core_request("x", nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, CoreError::Kind::Closed);
  EXPECT_TRUE(log_text(got.error()).starts_with("与核心的连接已断开: ")) << log_text(got.error());
  link.core_send(ipc::FromSync{ipc::CommandReplyMsg{1, std::nullopt, std::nullopt}});  // ignored
}

std::string frame(std::string_view body) { return *frame_bytes(body); }

TEST(StdinReader, RoutesRepliesAndForwardsTheRest) {
  Fds in;
  Fds out;
  auto link = std::make_shared<StdioCoreLink>(out.write, 5s);
  auto [tx, rx] = utils::make_channel<RunnerEvent>();
  FdReader reader(in.read);
  std::thread stdin_thread([&, events = tx] { read_core_frames(reader, events, *link); });

  auto pending = std::async(std::launch::async, [&] { return link->core_request("m", nullptr); });
  FdReader core_side(out.read);
  // Once the frame for "m" is readable, id 1 is pending and the reply written below can find it.
  Value request = next_body(core_side);
  (void)platform::write_all(in.write, utils::as_bytes(frame(R"({"type":"command","id":4,"op":"list_devices"})")));
  (void)platform::write_all(in.write,
                            utils::as_bytes(frame(R"({"type":"reply","id":1,"result":{"ok":true},"error":"no"})")));
  // The reply carries both a result and an error; the error wins. The command was written first,
  // so it is already queued by now.
  auto outcome = pending.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, CoreError::Kind::Refused);
  EXPECT_EQ(log_text(outcome.error()), "no");

  auto waiting = std::async(std::launch::async, [&] { return link->core_request("m2", nullptr); });
  (void)next_body(core_side);
  // Closing the write end gives the reader its end of input; fail_pending then wakes "m2" long
  // before the 5 s timeout.
  in.close_write();
  auto closed = waiting.get();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, CoreError::Kind::Closed);
  EXPECT_EQ(log_text(closed.error()), "与核心的连接已断开");
  stdin_thread.join();

  auto e1 = rx.recv_for(1s);
  ASSERT_TRUE(std::holds_alternative<RunnerEvent>(e1));
  auto& from_core = std::get<FromCore>(std::get<RunnerEvent>(e1));
  EXPECT_EQ(from_core.message.get<ipc::CommandMsg>()->id, 4u);
  auto e2 = rx.recv_for(1s);
  ASSERT_TRUE(std::holds_alternative<RunnerEvent>(e2));
  EXPECT_TRUE(std::holds_alternative<CoreClosed>(std::get<RunnerEvent>(e2)));
}

// All three frames are in the pipe before the reader runs on this same thread. Frame 2 has an
// unknown op and ends the loop, so frame 3 is not forwarded and the channel holds just one
// FromCore and one CoreClosed.
TEST(StdinReader, ABadFrameEndsTheLinkAfterEarlierFrames) {
  Fds in;
  Fds out;
  StdioCoreLink link(out.write, 5s);
  auto [tx, rx] = utils::make_channel<RunnerEvent>();
  std::string log;
  utils::set_stderr_sink_for_tests([&](std::string_view bytes) { log += bytes; });
  (void)platform::write_all(in.write, utils::as_bytes(frame(R"({"type":"command","id":1,"op":"sync_now"})") +
                                                      frame(R"({"type":"command","id":2,"op":"no_such_op"})") +
                                                      frame(R"({"type":"command","id":3,"op":"sync_now"})")));
  in.close_write();
  FdReader reader(in.read);
  read_core_frames(reader, tx, link);
  // The sink refers to the local log string, so it must be replaced before the test returns.
  utils::set_stderr_sink_for_tests({});
  EXPECT_NE(log.find(" UTC [sync] 读取 core 的帧失败: "), std::string::npos) << log;
  auto e1 = rx.try_recv();
  ASSERT_TRUE(e1);
  EXPECT_TRUE(std::holds_alternative<FromCore>(*e1));
  auto e2 = rx.try_recv();
  ASSERT_TRUE(e2);
  EXPECT_TRUE(std::holds_alternative<CoreClosed>(*e2));
  EXPECT_FALSE(rx.try_recv());
}

}  // namespace
}  // namespace drel::sync_service
