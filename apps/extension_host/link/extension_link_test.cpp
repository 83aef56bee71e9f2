// The reader and writer threads of one extension link, over real pipes.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "drel-frames/testing/string_source.h"
#include "drel-platform/file_system.h"
#include "drel-platform/testing/manual_clock.h"
#include "extension_host/link/extension_reader.h"
#include "extension_host/link/extension_writer.h"
#include "extension_host/protocol/msg_codec.h"
#include "extension_host/protocol/msg_frames.h"

namespace drel::ext_host {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  platform::UniqueFd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

// A link with the extension's ends held by the test.
struct Link {
  std::shared_ptr<ExtensionIo> io;
  std::shared_ptr<ReplaySlots> replay = std::make_shared<ReplaySlots>();
  Pipe to_extension, from_extension;
  std::thread writer, reader;

  Link(CapabilitySet grant, JsonMap options = {}) : io(std::make_shared<ExtensionIo>(std::move(options), grant)) {}
  ~Link() {
    io->queue.close();
    if (writer.joinable()) writer.join();
    from_extension.write.reset();
    if (reader.joinable()) reader.join();
  }
  void start_writer(platform::Clock& clock = platform::system_clock()) {
    writer = std::thread([io = io, fd = std::move(to_extension.write), &clock]() mutable {
      run_extension_writer(io, std::move(fd), clock);
    });
  }
  void say_hello(CapabilitySet want) {
    std::lock_guard lock(io->handshake_mutex);
    io->hello = true;
    io->want = want;
  }
  std::optional<std::chrono::steady_clock::time_point> write_started() {
    std::lock_guard lock(io->write_mutex);
    return io->write_started;
  }
  void start_reader(std::vector<std::uint32_t> protocols = {}) {
    reader = std::thread([this, protocols, fd = std::move(from_extension.read)]() mutable {
      run_extension_reader(ReaderContext{"ext", protocols, "9.9", io, replay, std::move(fd)});
    });
  }
  void extension_sends(const Msg& msg) {
    ASSERT_TRUE(platform::write_all(from_extension.write.get(), utils::as_bytes(encode_msg_frame({msg}))));
  }
  // One source for the whole stream, as the extension would read it: a source keeps what it
  // read ahead.
  std::optional<FdSource> received;
  FrameEnvelope extension_receives() {
    if (!received) received.emplace(to_extension.read.get());
    FrameRead read = read_msg_frame(*received);
    EXPECT_TRUE(std::holds_alternative<FrameEnvelope>(read));
    return std::holds_alternative<FrameEnvelope>(read) ? std::get<FrameEnvelope>(read) : FrameEnvelope{Unknown{}};
  }
};

// Polls `done` for up to about 10 s.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 10'000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// Reads exactly `size` bytes, or what is left before the end.
std::string read_bytes(int fd, std::size_t size) {
  std::string out(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, out.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

TEST(ExtensionLink, WelcomeSequenceThenGatedEvents) {
  Link link(capability_set({"key.detail", "mode"}), {{"a", 1.0}});
  {
    std::lock_guard lock(link.replay->mode.mutex);
    link.replay->mode.msg = ModeEvent{1, true, false, "s"};
  }
  link.io->queue.push(KeyEvent{1, 0, "", "x", {}, "c", false, false}, false);  // before hello: dropped
  link.start_writer();
  link.start_reader();
  link.extension_sends(Hello{{}, {"key.class", "mode"}});
  link.extension_sends(Ping{});
  auto welcome = link.extension_receives();
  EXPECT_EQ(welcome.seq, 1u);
  EXPECT_EQ(std::get<Welcome>(welcome.msg).granted, (std::vector<std::string>{"key.class", "mode"}));
  EXPECT_EQ(std::get<Welcome>(welcome.msg).core, "9.9");
  EXPECT_TRUE(std::holds_alternative<ModeEvent>(link.extension_receives().msg));
  EXPECT_TRUE(std::holds_alternative<Options>(link.extension_receives().msg));
  EXPECT_TRUE(std::holds_alternative<LifecycleEvent>(link.extension_receives().msg));
  auto next = link.extension_receives();
  EXPECT_TRUE(std::holds_alternative<Pong>(next.msg));
  link.extension_sends(Subscribe{{"key"}});
  for (int i = 0; i < 500; ++i) {
    std::lock_guard lock(link.io->subscription_mutex);
    if (link.io->subscription) break;
    std::this_thread::sleep_for(1ms);
  }
  link.io->queue.push(ModeEvent{2, false, false, ""}, false);  // not subscribed
  link.io->queue.push(KeyEvent{3, 0, "", "x", {"ctrl"}, "c", false, false}, false);
  auto key = link.extension_receives();
  EXPECT_FALSE(std::get<KeyEvent>(key.msg).key);  // asked for key.class only
  EXPECT_TRUE(std::get<KeyEvent>(key.msg).mods.empty());
  EXPECT_EQ(key.seq, next.seq + 1);
}

TEST(ExtensionLink, EvictionsWhileAWriteIsBlockedAreReportedOnTheNextFrame) {
  Link link(capability_set({"key.detail"}));
  {
    std::lock_guard lock(link.io->handshake_mutex);
    link.io->hello = true;
    link.io->want = capability_set({"key.detail"});
  }
  link.io->queue.push(Welcome{1, {}, ""}, true);
  // A frame larger than the pipe blocks the writer until the test reads.
  std::string big(200'000, 'x');
  link.io->queue.push(KeyEvent{1, 0, big, "k", {}, "c", false, false}, false);
  link.start_writer();
  ASSERT_TRUE(std::holds_alternative<Welcome>(link.extension_receives().msg));
  // Wait until the writer is inside the blocked write. The welcome's own write also marks a
  // write as started, so the big event must have left the queue too.
  bool blocked_write = false;
  for (int i = 0; i < 10'000 && !blocked_write; ++i) {
    {
      std::lock_guard lock(link.io->write_mutex);
      blocked_write = link.io->write_started.has_value() && link.io->queue.size() == 0;
    }
    if (!blocked_write) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(blocked_write);
  for (std::uint64_t i = 0; i < 300; ++i)
    link.io->queue.push(KeyEvent{100 + i, 0, "", "k", {}, "c", false, false}, false);
  EXPECT_EQ(link.io->queue.dropped_total(), 44u);
  auto blocked = link.extension_receives();
  EXPECT_EQ(blocked.dropped, 0u);
  auto after = link.extension_receives();
  EXPECT_EQ(after.dropped, 44u);
  EXPECT_EQ(std::get<KeyEvent>(after.msg).ts, 144u);
  EXPECT_EQ(link.extension_receives().dropped, 0u);
}

TEST(ExtensionLink, FramesQueuedTogetherKeepTheirOrderNumbersAndDropCount) {
  Link link(capability_set({"key.detail"}));
  {
    std::lock_guard lock(link.io->handshake_mutex);
    link.io->hello = true;
    link.io->want = capability_set({"key.detail"});
  }
  link.io->queue.push(Welcome{1, {}, ""}, true);
  // Large enough that the queued frames take several writes. With the welcome, 256 entries
  // fill the queue, so 45 events are evicted before any entry is taken.
  const std::string app(1000, 'a');
  for (std::uint64_t i = 0; i < 300; ++i) link.io->queue.push(KeyEvent{i, 0, app, "k", {}, "c", false, false}, false);
  link.start_writer();
  auto welcome = link.extension_receives();
  EXPECT_EQ(welcome.seq, 1u);
  EXPECT_EQ(welcome.dropped, 45u);
  for (std::uint64_t i = 45; i < 300; ++i) {
    auto frame = link.extension_receives();
    ASSERT_TRUE(std::holds_alternative<KeyEvent>(frame.msg));
    EXPECT_EQ(std::get<KeyEvent>(frame.msg).ts, i);
    EXPECT_EQ(frame.seq, i - 43);
    EXPECT_EQ(frame.dropped, 0u);
  }
}

// An extension that keeps reading, a page every 2 s, is slower than a batch of frames: one
// batch takes it about 30 s. The stall watch must still see the write move with every page:
// the stamp follows each read. However the writes are cut, every event is received or
// reported dropped.
TEST(ExtensionLink, ASteadyButSlowReaderKeepsTheWriteFromLookingStalled) {
  platform::testing::ManualClock clock;
  Link link(capability_set({"key.detail"}));
  link.say_hello(capability_set({"key.detail"}));
  link.io->queue.push(Welcome{1, {}, ""}, true);
  const std::string app(1000, 'a');
  std::uint64_t sent = 0;
  auto push_events = [&](int count) {
    for (int i = 0; i < count; ++i) link.io->queue.push(KeyEvent{++sent, 0, app, "k", {}, "c", false, false}, false);
  };
  push_events(200);
  const int pipe_fd = link.to_extension.read.get();
  // A second write end, only to ask whether the pipe has room (a write would wait).
  platform::UniqueFd room_probe(::dup(link.to_extension.write.get()));
  auto pipe_full = [&] {
    pollfd probe{room_probe.get(), POLLOUT, 0};
    return ::poll(&probe, 1, 0) == 0;
  };
  link.start_writer(clock);
  ASSERT_TRUE(eventually([&] { return pipe_full() && link.write_started(); }));

  std::string received;
  for (int page = 0; page < 24; ++page) {
    clock.advance(2s);
    received += read_bytes(pipe_fd, 4096);
    push_events(20);
    const auto now = clock.now_steady();
    std::optional<std::chrono::steady_clock::time_point> stamp;
    // The writer has more queued than the pipe holds: once it filled the room made, it waits
    // again, its stamp telling since when nothing moved.
    if (!eventually([&] {
          stamp = link.write_started();
          return pipe_full() && stamp == now;
        })) {
      ADD_FAILURE() << "after page " << page << " the write looks stalled for "
                    << (stamp ? std::chrono::duration_cast<std::chrono::seconds>(now - *stamp).count() : -1) << " s";
      break;
    }
  }
  room_probe.reset();
  link.io->queue.close();
  for (std::string more; !(more = read_bytes(pipe_fd, 65536)).empty();) received += more;

  frames::testing::StringSource source(std::move(received), 65536);
  std::uint64_t frames = 0, keys = 0, dropped = 0, last_ts = 0;
  for (;;) {
    FrameRead read = read_msg_frame(source);
    if (std::holds_alternative<EndOfInput>(read)) break;
    ASSERT_TRUE(std::holds_alternative<FrameEnvelope>(read));
    const auto& frame = std::get<FrameEnvelope>(read);
    EXPECT_EQ(frame.seq, ++frames);
    dropped += frame.dropped;
    if (const auto* key = std::get_if<KeyEvent>(&frame.msg)) {
      EXPECT_GT(key->ts, last_ts);
      last_ts = key->ts;
      ++keys;
    }
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(dropped, link.io->queue.dropped_total());
  EXPECT_EQ(keys + dropped, sent);
}

TEST(ExtensionLink, OptionsBeforeWelcomeAreDroppedAndRepeatedHellosAreAnsweredTwice) {
  Link link(0, {{"a", true}});
  link.io->queue.push(Options{{{"a", false}}}, true);
  link.start_writer();
  link.start_reader({2});
  link.extension_sends(Hello{});
  link.extension_sends(Hello{});
  std::vector<std::string> tags;
  for (int i = 0; i < 6; ++i) tags.emplace_back(msg_tag(link.extension_receives().msg));
  EXPECT_EQ(tags, (std::vector<std::string>{"welcome", "options", "lifecycle", "welcome", "options", "lifecycle"}));
}

TEST(ExtensionLink, BadFrameStopsTheReaderButNotTheWriter) {
  Link link(0);
  link.start_writer();
  link.start_reader();
  ASSERT_TRUE(platform::write_all(link.from_extension.write.get(), utils::as_bytes(std::string("\0\0\0\x02{}", 6))));
  link.reader.join();
  link.io->queue.push(Pong{}, false);
  EXPECT_TRUE(std::holds_alternative<Pong>(link.extension_receives().msg));
}

}  // namespace
}  // namespace drel::ext_host
