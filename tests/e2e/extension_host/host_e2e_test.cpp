// The host's main roads, driven through its frames: handshake and replay, filtering,
// eviction, restarts, relaying across an exit, stall kill, shutdown, logs, and no orphans.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "extension_host/host/supervisor.h"
#include "fake_core.h"

namespace drel::ext_host::e2e {
namespace {

const ExtensionStatus* entry(const Status& status, const std::string& id) {
  for (const auto& e : status.extensions)
    if (e.id == id) return &e;
  return nullptr;
}

std::function<bool(const Status&)> state_is(const std::string& id, const std::string& state) {
  return [=](const Status& s) {
    const auto* e = entry(s, id);
    return e != nullptr && e->state == state;
  };
}

std::vector<std::string> tags(const std::vector<JsonValue>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f["t"].get<std::string>());
  return out;
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(HostCommandLine, BadCommandLinesGiveTheUsageAndCode2) {
  const std::vector<std::vector<std::string>> bad = {
      {},        {"--extensions-dir"},     {"--extensions-dir", "x", "--log-dir=y"}, {"--log-dir", "y"},
      {"", "x"}, {"--Extensions-dir", "x"}};
  for (const auto& args : bad) {
    FakeCore core;
    core.start(args);
    EXPECT_EQ(core.wait_exit(), 2);
    EXPECT_EQ(core.log(), "用法: drel_input_ext --extensions-dir <目录> [--log-dir <目录>] [--core-version <版本>]\n");
  }
}

TEST(HostHandshake, WelcomeSequenceReplaysLatestModeAndPresenceInOrder) {
  FakeCore core;
  core.add_extension("ext", {"--want", "mode,key.detail,candidate.provide,bogus"},
                     "[[option]]\nkey = \"size\"\ntype = \"number\"\ndefault = 1\nmin = 0\nmax = 10\n");
  core.start(std::vector<std::string>{"--extensions-dir", core.extensions_dir().string(), "--core-version", "1.0",
                                      "--core-version", "--2.0"});
  core.send(ModeEvent{1, true, false, "old"});
  core.send(ModeEvent{2, false, true, "pinyin"});
  core.send(PresenceEvent{3, 2, true});
  core.send(config({grant("ext", {"mode", "key.class"}, {{"size", 25}})}));
  ASSERT_TRUE(core.wait_status(state_is("ext", "starting")));
  ASSERT_TRUE(core.wait_status(state_is("ext", "running")));
  ASSERT_TRUE(core.wait_record("ext", [](const auto& r) { return r.size() >= 6; }));
  core.send(key_event(10));
  ASSERT_TRUE(core.wait_record("ext", [](const auto& r) { return r.size() >= 7; }));

  auto lines = core.record("ext");
  EXPECT_TRUE(lines[0].starts_with("start id=ext cwd=" + (core.extensions_dir() / "ext").string())) << lines[0];
  auto frames = core.frames("ext");
  ASSERT_EQ(tags(frames), (std::vector<std::string>{"welcome", "mode", "presence", "options", "lifecycle", "key"}));
  EXPECT_EQ(frames[0].dump(),
            R"({"core":"--2.0","granted":["key.class","mode"],"protocol":1,"seq":1,"t":"welcome","v":1})");
  EXPECT_EQ(frames[1]["schema"], "pinyin");
  EXPECT_EQ(frames[2]["terminals"], 2);
  EXPECT_EQ(frames[3].dump(), R"({"seq":4,"t":"options","v":1,"values":{"size":10.0}})");
  EXPECT_EQ(frames[4]["event"], "started");
  // Asked for key.detail but granted key.class only: trimmed.
  EXPECT_EQ(
      frames[5].dump(),
      R"({"app":"app","class":"letter","handled":false,"observed":false,"seq":6,"sid":1,"t":"key","ts":10,"v":1})");
}

TEST(HostHandshake, EventsBeforeHelloAreDroppedAndPingIsAnswered) {
  FakeCore core;
  core.add_extension("late", {"--no-hello"});
  core.add_extension("pinger", {"--ping", "--want", "commit"});
  core.start();
  core.send(config({grant("late", {"commit"}), grant("pinger", {"commit"})}));
  ASSERT_TRUE(core.wait_status([](const Status& s) {
    return entry(s, "late") && entry(s, "late")->state == "running" && entry(s, "pinger")->state == "running";
  }));
  ASSERT_TRUE(core.wait_record("pinger", [](const auto& r) { return r.size() >= 4; }));
  core.send(CommitEvent{5, 0, "", "你好", "", std::nullopt});
  ASSERT_TRUE(core.wait_record("pinger", [](const auto& r) { return r.size() >= 5; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(core.frames("late").size(), 0u);
  auto pinger = tags(core.frames("pinger"));
  EXPECT_EQ(pinger.back(), "commit");
  EXPECT_NE(std::find(pinger.begin(), pinger.end(), "pong"), pinger.end());
}

TEST(HostFiltering, GrantAndSubscriptionDecideWhatArrives) {
  FakeCore core;
  core.add_extension("detail", {"--want", "key.detail,commit"});
  core.add_extension("subscribed", {"--want", "key.detail,commit", "--subscribe", "commit"});
  core.add_extension("silent", {"--want", "key.detail", "--subscribe", "-"});
  core.start();
  core.send(config({grant("detail", {"key.detail", "commit"}), grant("subscribed", {"key.detail", "commit"}),
                    grant("silent", {"key.detail"})}));
  for (const char* id : {"detail", "subscribed", "silent"})
    ASSERT_TRUE(core.wait_record(id, [](const auto& r) { return r.size() >= 2; })) << id;
  std::this_thread::sleep_for(100ms);  // the subscriptions are read
  core.send(key_event(1));
  core.send(CommitEvent{2, 0, "", "x", "", std::array<std::int32_t, 4>{1, -2, 3, 4}});
  core.send(PresenceEvent{3, 1, true});
  ASSERT_TRUE(core.wait_record("detail", [](const auto& r) { return r.size() >= 6; }));
  ASSERT_TRUE(core.wait_record("subscribed", [](const auto& r) { return r.size() >= 3; }));
  // Take "commit" away from "detail": commits stop reaching it at once.
  core.send(config({grant("detail", {"key.detail"}), grant("subscribed", {"key.detail", "commit"}),
                    grant("silent", {"key.detail"})}));
  core.send(CommitEvent{4, 0, "", "y", "", std::nullopt});
  core.send(key_event(5));
  ASSERT_TRUE(core.wait_record("detail", [](const auto& r) { return r.size() >= 7; }));
  ASSERT_TRUE(core.wait_record("subscribed", [](const auto& r) { return r.size() >= 4; }));
  std::this_thread::sleep_for(200ms);

  auto detail = core.frames("detail");
  EXPECT_EQ(tags(detail), (std::vector<std::string>{"welcome", "lifecycle", "key", "commit", "presence", "key"}));
  EXPECT_EQ(detail[2]["key"], "a");
  EXPECT_EQ(detail[2]["mods"], JsonValue::array({"shift"}));
  EXPECT_EQ(detail[3]["rect"], JsonValue::array({1, -2, 3, 4}));
  // Subscribed without "lifecycle": its "started" only arrives if written before the
  // subscription was read, so it is left out of the comparison.
  auto without_lifecycle = [](std::vector<std::string> t) {
    std::erase(t, "lifecycle");
    return t;
  };
  EXPECT_EQ(without_lifecycle(tags(core.frames("subscribed"))),
            (std::vector<std::string>{"welcome", "commit", "commit"}));
  EXPECT_EQ(without_lifecycle(tags(core.frames("silent"))), (std::vector<std::string>{"welcome"}));
}

// An extension that stops reading for a while: events that fit its pipe and its queue all
// arrive; beyond that the oldest are evicted, and every eviction is counted exactly.
struct Pause {
  const char* name;
  std::size_t event_bytes;  // text of each event
  bool evicts;
};
void PrintTo(const Pause& pause, std::ostream* out) { *out << pause.name; }

class HostQueue : public ::testing::TestWithParam<Pause> {};

constexpr int kPausedEvents = 600;
// Small events: all of them fit the pipe alone. Large ones: the pipe holds about 130 of them
// and the queue 256, so about 200 are evicted.
static_assert(kPausedEvents * 1100 < kExtensionPipeBytes);
static_assert(kExtensionPipeBytes / 8000 + 256 + 100 < kPausedEvents);

TEST_P(HostQueue, EventsSentWhileAnExtensionPausesArriveOrAreCountedExactly) {
  FakeCore core;
  // Reads the welcome and "started", then stops reading until told to go on.
  fs::path go_on = core.root() / "go-on";
  core.add_extension("slow", {"--want", "key.detail", "--pause-after", "2:" + go_on.string()});
  core.start();
  core.send(config({grant("slow", {"key.detail"})}));
  ASSERT_TRUE(core.wait_record("slow", [](const auto& r) { return has_line(r, "pausing"); }));
  std::string text(GetParam().event_bytes, 'x');
  // Sent in bursts a writer drains into the pipe between them even on a busy machine: a burst
  // larger than the queue could be evicted before the writer is scheduled at all, which is not
  // the pause under test.
  for (int i = 0; i < kPausedEvents; ++i) {
    core.send(key_event(static_cast<std::uint64_t>(1000 + i), text));
    if (i % 32 == 31) std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(100ms);  // the host has queued them
  std::ofstream(go_on).put('\n');
  ASSERT_TRUE(core.wait_record(
      "slow", [](const auto& r) { return has_line(r, "resuming"); }, 10s));
  // Wait until the last event arrived.
  ASSERT_TRUE(core.wait_record(
      "slow", [&](const auto& r) { return !r.empty() && r.back().find("\"ts\":1599") != std::string::npos; }, 10s));
  std::uint64_t received = 0, dropped = 0, last_seq = 0, last_ts = 0;
  for (const auto& frame : core.frames("slow")) {
    EXPECT_EQ(frame["seq"].get<std::uint64_t>(), last_seq + 1);  // no gaps
    last_seq = frame["seq"].get<std::uint64_t>();
    if (frame.contains("dropped")) dropped += frame["dropped"].get<std::uint64_t>();
    if (frame["t"] != "key") continue;
    ++received;
    EXPECT_GT(frame["ts"].get<std::uint64_t>(), last_ts);  // oldest went first, order kept
    last_ts = frame["ts"].get<std::uint64_t>();
  }
  EXPECT_EQ(dropped > 0, GetParam().evicts) << dropped;
  EXPECT_EQ(received + dropped, static_cast<std::uint64_t>(kPausedEvents));
  // The core hears the same count.
  core.send(config({grant("slow", {"key.detail"})}));
  auto status =
      core.wait_status([&](const Status& s) { return entry(s, "slow") && entry(s, "slow")->dropped == dropped; });
  EXPECT_TRUE(status);
}

INSTANTIATE_TEST_SUITE_P(Pauses, HostQueue,
                         ::testing::Values(Pause{"within_the_pipe", 1000, false},
                                           Pause{"past_pipe_and_queue", 8000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostSupervisor, RestartsBackOffThenTrip) {
  FakeCore core;
  core.add_extension("crashy", {"--exit-at-start", "3"});
  core.start();
  core.send(config({grant("crashy", {})}));
  auto first = core.wait_status([](const Status& s) {
    const auto* e = entry(s, "crashy");
    return e && e->state == "backoff" && e->restarts == 1;
  });
  ASSERT_TRUE(first);
  auto t1 = std::chrono::steady_clock::now();
  auto second = core.wait_status(
      [](const Status& s) {
        const auto* e = entry(s, "crashy");
        return e && e->state == "backoff" && e->restarts == 2;
      },
      10s);
  ASSERT_TRUE(second);
  auto t2 = std::chrono::steady_clock::now();
  auto tripped = core.wait_status(state_is("crashy", "tripped"), 10s);
  ASSERT_TRUE(tripped);
  auto t3 = std::chrono::steady_clock::now();
  EXPECT_GE(t2 - t1, 900ms);
  EXPECT_GE(t3 - t2, 1900ms);
  EXPECT_EQ(entry(*tripped, "crashy")->restarts, 2u);
  EXPECT_EQ(entry(*tripped, "crashy")->error, "短时间内多次异常退出，已停止重启");
  EXPECT_EQ(core.log_count("[extension_host] 扩展 crashy 退出: exit code: 3"), 3u);
  EXPECT_EQ(core.log_count("扩展 crashy 频繁退出，已熔断"), 1u);
  // The next config loads it afresh.
  core.send(config({grant("crashy", {})}));
  auto reloaded = core.wait_status([&](const Status& s) {
    const auto* e = entry(s, "crashy");
    return e && e->state == "starting" && e->restarts == 0 && !e->error;
  });
  EXPECT_TRUE(reloaded);
}

TEST(HostSupervisor, UnstartableProgramTripsWithItsStartFailure) {
  FakeCore core;
  core.add_extension("noexec", {});
  // Replaced, never changed in place: the program file may be a link to the shared one.
  fs::remove(core.extensions_dir() / "noexec" / "ext");
  std::ofstream(core.extensions_dir() / "noexec" / "ext") << "not a program";
  fs::permissions(core.extensions_dir() / "noexec" / "ext", fs::perms::owner_read | fs::perms::owner_write);
  core.start();
  core.send(config({grant("noexec", {})}));
  auto tripped = core.wait_status(state_is("noexec", "tripped"), 10s);
  ASSERT_TRUE(tripped);
  std::string expected =
      "启动 " + fs::canonical(core.extensions_dir() / "noexec" / "ext").string() + " 失败: Permission denied";
  EXPECT_EQ(entry(*tripped, "noexec")->error, expected);
  EXPECT_EQ(core.log_count("扩展 noexec 启动失败: " + expected), 3u);
}

TEST(HostSupervisor, StalledExtensionIsKilledWhileAHealthyOneKeepsReceiving) {
  FakeCore core;
  core.add_extension("stuck", {"--want", "key.detail", "--stop-reading-after", "2"});
  core.add_extension("healthy", {"--want", "key.detail"});
  core.start();
  core.send(config({grant("stuck", {"key.detail"}), grant("healthy", {"key.detail"})}));
  ASSERT_TRUE(core.wait_record("stuck", [](const auto& r) { return has_line(r, "stopped reading"); }));
  ASSERT_TRUE(core.wait_record("healthy", [](const auto& r) { return r.size() >= 3; }));
  std::string big(16000, 'y');
  std::uint64_t sent = 0;
  auto started = std::chrono::steady_clock::now();
  bool killed = false;
  while (std::chrono::steady_clock::now() - started < 20s) {
    core.send(key_event(++sent, big));
    std::this_thread::sleep_for(20ms);
    if (core.log().find("扩展 stuck 退出: exit code: 1") != std::string::npos) {
      killed = true;
      break;
    }
  }
  ASSERT_TRUE(killed) << core.log();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 9s);
  EXPECT_EQ(core.log_count("扩展 stuck 超过 10s 不读事件，结束它"), 1u);
  // Every event reached the healthy extension, in order and without drops.
  ASSERT_TRUE(core.wait_record("healthy", [&](const auto& r) { return r.size() >= 3 + sent; }));
  std::uint64_t ts = 0;
  for (const auto& frame : core.frames("healthy")) {
    EXPECT_FALSE(frame.contains("dropped"));
    if (frame["t"] == "key") {
      EXPECT_EQ(frame["ts"].get<std::uint64_t>(), ++ts);
    }
  }
  EXPECT_EQ(ts, sent);
}

// The frame bodies of each run of an extension, split at its "start" lines.
std::vector<std::vector<JsonValue>> runs(const std::vector<std::string>& record) {
  std::vector<std::vector<JsonValue>> out;
  for (const auto& line : record) {
    if (line.starts_with("start "))
      out.emplace_back();
    else if (line.starts_with("{") && !out.empty())
      out.back().push_back(JsonValue::parse(line));
  }
  return out;
}

// An extension that exits while events stream to it: its closed link takes nothing more,
// it is started again and its new run gets a fresh welcome and events again, and the other
// extension misses no event meanwhile.
TEST(HostRelay, AnExtensionExitingMidStreamIsRestartedWhileTheOtherMissesNothing) {
  FakeCore core;
  core.add_extension("flaky", {"--want", "key.detail", "--exit-after", "12"});
  core.add_extension("steady", {"--want", "key.detail"});
  core.start();
  core.send(config({grant("flaky", {"key.detail"}), grant("steady", {"key.detail"})}));
  for (const char* id : {"flaky", "steady"})
    ASSERT_TRUE(core.wait_record(id, [](const auto& r) { return r.size() >= 3; })) << id;
  auto second_run_has_keys = [&] {
    auto flaky = runs(core.record("flaky"));
    return flaky.size() >= 2 && std::ranges::any_of(flaky[1], [](const JsonValue& f) { return f["t"] == "key"; });
  };
  std::uint64_t sent = 0;
  auto started = std::chrono::steady_clock::now();
  while (!second_run_has_keys() && std::chrono::steady_clock::now() - started < 15s) {
    core.send(key_event(++sent));
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(second_run_has_keys()) << core.log();
  EXPECT_GE(core.log_count("扩展 flaky 退出: exit code: 7"), 1u);

  auto flaky = runs(core.record("flaky"));
  EXPECT_EQ(flaky[0].size(), 12u);  // it read 12 frames, then exited
  for (const auto& run : flaky) {
    ASSERT_FALSE(run.empty());
    EXPECT_EQ(run[0]["t"], "welcome");
    EXPECT_EQ(run[0]["seq"], 1);
  }
  ASSERT_TRUE(core.wait_record("steady", [&](const auto& r) { return r.size() >= 3 + sent; }));
  std::uint64_t ts = 0;
  for (const auto& frame : core.frames("steady")) {
    EXPECT_FALSE(frame.contains("dropped"));
    if (frame["t"] == "key") {
      EXPECT_EQ(frame["ts"].get<std::uint64_t>(), ++ts);
    }
  }
  EXPECT_EQ(ts, sent);
  core.send(Shutdown{});
  EXPECT_EQ(core.wait_exit(10s), 0);
}

TEST(HostStop, ShutdownDeliversStoppingLastAndGivesOneSecondOfGrace) {
  FakeCore core;
  core.add_extension("polite", {"--want", "commit"});
  core.add_extension("stubborn", {"--ignore-eof"});
  core.add_extension("unsubscribed", {"--subscribe", "presence"});
  core.start();
  core.send(config({grant("polite", {"commit"}), grant("stubborn", {}), grant("unsubscribed", {})}));
  for (const char* id : {"polite", "stubborn"})
    ASSERT_TRUE(core.wait_record(id, [](const auto& r) { return r.size() >= 3; })) << id;
  ASSERT_TRUE(core.wait_record("unsubscribed", [](const auto& r) { return r.size() >= 2; }));
  std::this_thread::sleep_for(100ms);
  core.send(CommitEvent{1, 0, "", "a", "", std::nullopt});
  core.send(CommitEvent{2, 0, "", "b", "", std::nullopt});
  auto before = std::chrono::steady_clock::now();
  core.send(Shutdown{});
  EXPECT_EQ(core.wait_exit(10s), 0);
  auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, 900ms);  // the stubborn one had its second
  EXPECT_LT(took, 6s);
  auto polite = core.frames("polite");
  EXPECT_EQ(tags(polite), (std::vector<std::string>{"welcome", "lifecycle", "commit", "commit", "lifecycle"}));
  EXPECT_EQ(polite.back()["event"], "stopping");
  EXPECT_TRUE(has_line(core.record("polite"), "eof"));  // ended by itself after its input closed
  for (const auto& frame : core.frames("unsubscribed")) EXPECT_NE(frame.value("event", ""), "stopping");
  EXPECT_EQ(core.statuses().back().extensions.size(), 3u);  // nothing sent during the stop
}

TEST(HostStop, EndOfInputStopsTheHost) {
  FakeCore core;
  core.add_extension("ext", {});
  core.start();
  core.send(config({grant("ext", {})}));
  ASSERT_TRUE(core.wait_record("ext", [](const auto& r) { return r.size() >= 3; }));
  core.send_raw(std::string("\0\0", 2));
  core.close_input();
  EXPECT_EQ(core.wait_exit(), 0);
  EXPECT_NE(core.log().find("[extension_host] 核心已关闭管道，退出\n"), std::string::npos);
  EXPECT_TRUE(core.wait_record("ext", [](const auto& r) { return has_line(r, "eof"); }));
  auto lines = core.record("ext");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("eof")), 1);
}

TEST(HostStop, NoExtensionOutlivesAHostKilledBySigkill) {
  FakeCore core;
  core.add_extension("orphan", {"--ignore-eof"});
  core.start();
  core.send(config({grant("orphan", {})}));
  ASSERT_TRUE(core.wait_record("orphan", [](const auto& r) { return !r.empty(); }));
  std::string first = core.record("orphan")[0];
  pid_t pid = std::stoi(first.substr(first.find("pid=") + 4));
  ASSERT_EQ(::kill(pid, 0), 0);
  ::kill(core.host_pid(), SIGKILL);
  EXPECT_TRUE(eventually(
      [&] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        return line.empty() || line.find(") Z ") != std::string::npos;
      },
      10s));
}

// The processes an extension starts in its own group end with it: when it exits (and is
// restarted) and when the host stops it in order.
TEST(HostStop, AnExtensionsOwnProcessesEndWithIt) {
  auto gone = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    return line.empty() || line.find(") Z ") != std::string::npos;
  };
  auto grandchildren = [](const std::vector<std::string>& lines) {
    std::vector<pid_t> out;
    for (const auto& line : lines)
      if (line.starts_with("grandchild pid=")) out.push_back(std::stoi(line.substr(15)));
    return out;
  };
  FakeCore core;
  core.add_extension("crashing", {"--grandchild", "--exit-at-start", "3"});
  core.add_extension("stopped", {"--grandchild"});
  core.start();
  core.send(config({grant("crashing", {}), grant("stopped", {})}));
  ASSERT_TRUE(core.wait_status(state_is("crashing", "tripped"), 10s));
  ASSERT_TRUE(core.wait_record("stopped", [&](const auto& r) { return !grandchildren(r).empty(); }));
  auto crashed = grandchildren(core.record("crashing"));
  EXPECT_EQ(crashed.size(), 3u);
  core.send(Shutdown{});
  EXPECT_EQ(core.wait_exit(10s), 0);
  auto stopped = grandchildren(core.record("stopped"));
  ASSERT_EQ(stopped.size(), 1u);
  for (pid_t pid : crashed) EXPECT_TRUE(eventually([&] { return gone(pid); }, 5s)) << pid;
  EXPECT_TRUE(eventually([&] { return gone(stopped[0]); }, 5s));
  crashed.push_back(stopped[0]);
  for (pid_t pid : crashed)
    if (!gone(pid)) ::kill(pid, SIGKILL);  // left behind by a failure above
}

TEST(HostLogs, ExtensionLogsAreAppendedAndMovedAsideWhenTooLarge) {
  FakeCore core;
  fs::create_directories(core.log_dir());
  std::ofstream(core.log_dir() / "extension-big.log", std::ios::binary) << std::string(1'048'577, 'o');
  std::ofstream(core.log_dir() / "extension-big.old.log", std::ios::binary) << "older";
  std::ofstream(core.log_dir() / "extension-full.log", std::ios::binary) << std::string(1'048'576, 'o');
  core.add_extension("big", {"--stderr", "from big"});
  core.add_extension("full", {"--stderr", "from full"});
  fs::path nested = core.root() / "new" / "logs";
  core.start(
      std::vector<std::string>{"--extensions-dir", core.extensions_dir().string(), "--log-dir", nested.string()});
  core.send(config({grant("big", {})}));
  ASSERT_TRUE(core.wait_record("big", [](const auto& r) { return r.size() >= 3; }));
  EXPECT_TRUE(eventually([&] { return fs::exists(nested / "extension-big.log"); }, 10s));  // folders created
  core.send(Shutdown{});
  ASSERT_EQ(core.wait_exit(), 0);

  FakeCore second;
  fs::create_directories(second.log_dir());
  std::ofstream(second.log_dir() / "extension-big.log", std::ios::binary) << std::string(1'048'577, 'o');
  std::ofstream(second.log_dir() / "extension-big.old.log", std::ios::binary) << "older";
  std::ofstream(second.log_dir() / "extension-full.log", std::ios::binary) << std::string(1'048'576, 'o');
  second.add_extension("big", {"--stderr", "from big"});
  second.add_extension("full", {"--stderr", "from full"});
  second.start();
  second.send(config({grant("big", {}), grant("full", {})}));
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_TRUE(eventually([&] { return read(second.log_dir() / "extension-big.log") == "from big\n"; }, 10s));
  EXPECT_EQ(fs::file_size(second.log_dir() / "extension-big.old.log"), 1'048'577u);
  ASSERT_TRUE(
      eventually([&] { return fs::file_size(second.log_dir() / "extension-full.log") == 1'048'576u + 10; }, 10s));
  EXPECT_FALSE(fs::exists(second.log_dir() / "extension-full.old.log"));
}

TEST(HostLogs, WithoutLogFolderStandardErrorIsDiscarded) {
  FakeCore core;
  core.add_extension("quiet", {"--stderr", "nobody hears"});
  core.start(std::vector<std::string>{"--extensions-dir", core.extensions_dir().string()});
  core.send(config({grant("quiet", {})}));
  ASSERT_TRUE(core.wait_record("quiet", [](const auto& r) { return r.size() >= 3; }));
  EXPECT_EQ(core.log().find("nobody hears"), std::string::npos);
  EXPECT_FALSE(fs::exists(core.log_dir()));
  auto frames = core.frames("quiet");
  EXPECT_EQ(frames[0]["core"], "");  // no --core-version
}

TEST(HostRegistry, ConfigReconcilesStopsLoadsAndUpdatesOptions) {
  FakeCore core;
  core.add_extension("keep", {},
                     "[[option]]\nkey = \"mode\"\ntype = \"choice\"\ndefault = \"a\"\nchoices = [[\"a\"], [\"b\"]]\n");
  core.add_extension("drop", {});
  core.start();
  core.send(config({grant("keep", {}), grant("drop", {}), grant("Bad", {})}));
  auto invalid = core.wait_status([](const Status& s) { return entry(s, "Bad") != nullptr; });
  ASSERT_TRUE(invalid);
  EXPECT_EQ(entry(*invalid, "Bad")->state, "invalid");
  EXPECT_EQ(entry(*invalid, "Bad")->error, "扩展 id `Bad` 不合法");
  ASSERT_TRUE(core.wait_record("keep", [](const auto& r) { return r.size() >= 4; }));
  ASSERT_TRUE(core.wait_record("drop", [](const auto& r) { return r.size() >= 3; }));
  // Same options again: nothing is sent. New options: one "options" message.
  core.send(config({grant("keep", {}, {{"mode", "a"}}), grant("keep", {}, {{"mode", "b"}})}));
  ASSERT_TRUE(core.wait_record("keep", [](const auto& r) { return r.size() >= 5; }));
  ASSERT_TRUE(core.wait_record("drop", [](const auto& r) { return has_line(r, "eof"); }));
  EXPECT_TRUE(core.wait_log("停用扩展 drop"));
  EXPECT_TRUE(core.wait_log("停用扩展 Bad"));
  auto keep = core.frames("keep");
  EXPECT_EQ(keep.back().dump(), R"({"seq":4,"t":"options","v":1,"values":{"mode":"b"}})");
  core.send(config({grant("keep", {}, {{"mode", "b"}})}));
  auto status = core.wait_status([](const Status& s) { return s.extensions.size() == 1; });
  ASSERT_TRUE(status);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(core.frames("keep").size(), 4u);
  core.send(config({}));
  EXPECT_TRUE(core.wait_status([](const Status& s) { return s.extensions.empty(); }));
}

}  // namespace
}  // namespace drel::ext_host::e2e
