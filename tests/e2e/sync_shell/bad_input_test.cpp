// Malformed frames from the core: each one ends the link with one log line; the service then
// stops in order (state saved whole, exit code 0) without a crash, a hang or a partial write.
#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/fake_core.h"
#include "drel-utils/json.h"

namespace drel::test {
namespace {

// Sends the sync process broken frames and unusual but valid ones, and checks that the first kind
// ends it in order while the second is read. A frame is a four-byte length, highest byte first,
// followed by that many bytes of JSON. The helpers build such bytes, the table pairs each broken
// frame with its logged reason, and FakeCore delivers them after a hello and the first status. The
// valid cases sit right at the limits that the table steps over.
std::string prefix(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16 & 0xFF), static_cast<char>(n >> 8 & 0xFF),
          static_cast<char>(n & 0xFF)};
}
// The length always matches the body here, so a frame built this way can only be wrong in its size
// or its JSON. Cases with a false length call prefix directly.
std::string frame(std::string_view body) { return prefix(static_cast<std::uint32_t>(body.size())) + std::string(body); }

// The outer object counts as a level as well: depth 127 makes 128 levels, which is still read, and
// depth 128 makes 129, which is refused. The last check of the malformed-frame test looks for id
// 9, so keep the two in step.
std::string nested_args(int depth) {
  return R"({"type":"command","id":9,"op":"sync_now","args":)" + std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']') + "}";
}

struct BadFrame {
  const char* name;
  std::string bytes;
  // Needed where the length promises more than is sent: the truncated case announces 100 bytes and
  // sends 18, so only the end of input shows that the rest won't come.
  bool close_after = false;  // the input ends right after the bytes
  // Left empty where only the common start of the message is checked, since an empty text is found
  // in every string.
  std::string log_detail;    // part of the logged reason
};

// The limit is 4194304 bytes, so 4194305 is the smallest length refused. The over-limit cases
// differ in what follows the prefix: nothing, one byte or the whole body. The reason must be the
// same kind in each.
std::vector<BadFrame> bad_frames() {
  return {
      {"length over the limit", prefix(4194305), false, "帧长 4194305 超过上限"},
      {"largest length", prefix(0xFFFFFFFF) + "x", false, "帧长 4294967295 超过上限"},
      {"body over the limit", frame(std::string(4194305, ' ')), false, "帧长 4194305 超过上限"},
      {"truncated body", prefix(100) + R"({"type":"shutdown")", true, ""},
      {"empty body", frame(""), false, "line 1"},
      {"bad JSON", frame(R"({"type":"command",)"), false, "line 1"},
      {"not an object", frame(R"(["shutdown"])"), false, ""},
      {"unknown tag", frame(R"({"type":"status"})"), false, "unknown variant"},
      {"tag in capitals", frame(R"({"type":"Shutdown"})"), false, "unknown variant"},
      {"missing tag", frame(R"({"id":1})"), false, "missing field `type`"},
      {"unknown op", frame(R"({"type":"command","id":1,"op":"sync-now"})"), false, "unknown variant"},
      {"negative id", frame(R"({"type":"command","id":-1,"op":"sync_now"})"), false, "id"},
      {"fractional id", frame(R"({"type":"reply","id":1.5})"), false, "id"},
      {"missing id", frame(R"({"type":"command","op":"sync_now","args":{}})"), false, "missing field `id`"},
      {"settings of the wrong type", frame(R"({"type":"settings","interval_min":"15"})"), false, "interval_min"},
      {"null boolean", frame(R"({"type":"settings","enabled":null})"), false, "enabled"},
      {"bad backend", frame(R"({"type":"settings","backend":{"type":"webdav","url":"x"}})"), false,
       "missing field `user`"},
      {"duplicate tag", frame(R"({"type":"shutdown","type":"shutdown"})"), false, "duplicate field"},
      {"duplicate key", frame(R"({"type":"command","id":1,"id":2,"op":"sync_now"})"), false, "duplicate field"},
      {"too deep", frame(nested_args(128)), false, "recursion limit"},
      {"trailing value", frame(R"({"type":"shutdown"} {"type":"shutdown"})"), false, "line 1"},
      {"byte-order mark", frame("\xEF\xBB\xBF{\"type\":\"shutdown\"}"), false, "byte-order mark"},
  };
}

// Binary mode keeps the bytes as they are on disk. A file that can't be opened gives an empty
// string, which then fails the strict parse in the caller.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SyncBadInput, EachMalformedFrameEndsTheLinkCleanly) {
  // Each case gets a process of its own, because a bad frame ends it. A failed ASSERT leaves the
  // whole test, so later cases don't run; the trace names the one that failed.
  for (const BadFrame& bad : bad_frames()) {
    SCOPED_TRACE(bad.name);
    FakeCore core;
    core.send_hello();
    ASSERT_TRUE(core.next_of_type("status"));
    // A command before the bad frame is still answered.
    core.send_command(1, "sync_now");
    ASSERT_TRUE(core.reply_to(1));
    core.send_raw(bad.bytes);
    // Without this the input stays open, so in the other cases the exit must come from the frame
    // itself and not from the end of input.
    if (bad.close_after) core.close_input();

    ASSERT_EQ(core.wait_exit(), 0) << core.log();
    // The reason is the second-to-last line, logged once; the exit line follows.
    auto texts = core.log_texts();
    // Guards the index below, which would wrap around on an empty list.
    ASSERT_GE(texts.size(), 3u) << core.log();
    const std::string& reason = texts[texts.size() - 2];
    EXPECT_TRUE(reason.starts_with("读取 core 的帧失败: ")) << reason;
    EXPECT_NE(reason.find(bad.log_detail), std::string::npos) << reason;
    EXPECT_EQ(texts.back(), "同步进程退出");
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::string& t) { return t.starts_with("读取 core 的帧失败"); }),
              1);

    // The state was written whole, with nothing left beside it.
    auto state = utils::json::parse_strict(read_file(core.state_dir() / "state.json"));
    ASSERT_TRUE(state) << state.error().text();
    // Counts the top-level keys, so adding a field to the saved state means changing this number.
    EXPECT_EQ(state->size(), 17u);
    // The one entry is state.json itself; a temporary file left by the save would make it two.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(core.state_dir()), {}), 1);

    // Nothing after the bad frame was acted on.
    for (const Json& f : core.frames()) EXPECT_NE(f.value("id", 0), 9) << f.dump();
  }
}

TEST(SyncBadInput, TheLargestBodyIsRead) {
  FakeCore core;
  core.send_hello();
  ASSERT_TRUE(core.next_of_type("status"));
  std::string head = R"({"type":"command","id":5,"op":"inspect_link","args":")";
  // The 2 leaves room for the closing quote and brace, which brings the body to exactly 4194304
  // bytes.
  std::string body = head + std::string(4194304 - head.size() - 2, 'a') + "\"}";
  ASSERT_EQ(body.size(), 4194304u);
  core.send_raw(frame(body));
  auto reply = core.reply_to(5, 30s);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["error"], "缺少参数 link");  // the args are a text, not an object
  core.send_shutdown();
  EXPECT_EQ(core.wait_exit(), 0);
}

TEST(SyncBadInput, NestingUpToTheLimitIsRead) {
  FakeCore core;
  core.send_hello();
  ASSERT_TRUE(core.next_of_type("status"));
  // With the enclosing object this is 128 levels, one fewer than the refused case in the table.
  core.send_raw(frame(nested_args(127)));
  auto reply = core.reply_to(9);
  ASSERT_TRUE(reply);
  core.send_shutdown();
  EXPECT_EQ(core.wait_exit(), 0);
}

TEST(SyncBadInput, UnknownKeysAndExtraWhitespaceAreFine) {
  FakeCore core;
  core.send_hello();
  ASSERT_TRUE(core.next_of_type("status"));
  // The surrounding whitespace is part of the counted body, and "type" comes after the other keys,
  // so the reader can't rely on the tag being first.
  core.send_raw(
      frame("\n {\"op\":\"export_key\",\"future\":{\"a\":[1,{\"b\":null}]},\"type\":\"command\",\"id\":3}\r\n\t"));
  // No request with id 99 was seen by this test. The reply to command 3 and the normal exit show
  // that such a stray answer doesn't end the link.
  core.send_raw(frame(R"({"type":"reply","id":99,"result":{"stray":true}})"));
  ASSERT_TRUE(core.reply_to(3));
  core.send_raw(frame(R"({"type":"shutdown","reason":{"deep":[[]]}})"));
  EXPECT_EQ(core.wait_exit(), 0);
  EXPECT_EQ(core.log_texts().back(), "同步进程退出");
}

// Keys that a record does not define may repeat: in the hello, in later frames and in a
// hand-edited "state.json", whose device id is kept.
TEST(SyncBadInput, RepeatedUnknownKeysAreSkipped) {
  FakeCore core;
  std::filesystem::create_directories(core.state_dir());
  // The file has to be in place before the hello, which tells the process where its state is. The
  // temporary stream closes at the end of this statement, so the content is written out by then.
  std::ofstream(core.state_dir() / "state.json")
      << R"({"device":"kept-id","note":1,"note":2,"retry":{"failures":0,"next_at":0,"x":1,"x":[2]}})";
  // Dumping the path as JSON adds the quotes and escapes backslashes, so it can be spliced into
  // the text below.
  auto text = [](const std::filesystem::path& p) { return utils::json::dump_compact(Json(p.string())); };
  // Written as text because a Json object holds each key once and would drop the repeats.
  core.send_raw(frame(R"({"type":"hello","future":1,"suffix":"t","userdata_dir":)" + text(core.user_dir()) +
                      R"(,"state_dir":)" + text(core.state_dir()) +
                      R"(,"settings":{"future":{},"future":{}},"future":2})"));
  auto status = core.next_of_type("status");
  ASSERT_TRUE(status) << core.log();
  EXPECT_EQ((*status)["device"], "kept-id");
  // Together with the kept device id, this shows that the file was accepted and not set aside as
  // damaged.
  EXPECT_FALSE(std::filesystem::exists(core.state_dir() / "state.json.bad"));
  core.send_raw(frame(R"({"type":"command","id":4,"op":"export_key","x":1,"x":2})"));
  EXPECT_TRUE(core.reply_to(4));
  core.send_shutdown();
  EXPECT_EQ(core.wait_exit(), 0);
}

}  // namespace
}  // namespace drel::test
