/*
 * Checks both directions of the link through the public functions: frames given as JSON text are
 * decoded and their fields or refusals compared, and messages are encoded and compared with exact
 * bytes. Refusals are tested for their position as well as for keeping input out of the text. Two
 * comparisons hold the secret paths to the ordinary ones: commands with secret arguments against
 * generic commands with names of equal length, and append_reply against encode_from_sync.
 */
#include "drel-sync-ipc/messages.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace drel::ipc {
namespace {

using utils::json::Value;

// Spot checks of the first, a middle and the last name pin the spelling; the loop then covers the
// whole table.
TEST(CommandOp, TwentySixNamesInOrder) {
  EXPECT_EQ(command_op_name(CommandOp::SyncNow), "sync_now");
  EXPECT_EQ(command_op_name(CommandOp::ClearConfig), "clear_config");
  EXPECT_EQ(command_op_name(CommandOp::LoginCancel), "login_cancel");
  EXPECT_EQ(command_op_index(CommandOp::LoginCancel), 25u);
  // Name to op and back to index: "clear_config" at 21 must give the op whose index is 21.
  for (std::size_t i = 0; i < kCommandOpCount; ++i) {
    auto op = command_op_from_name(kCommandOpNames[i]);
    ASSERT_TRUE(op);
    EXPECT_EQ(command_op_index(*op), i);
  }
  // Lookup is exact, so neither a hyphen nor upper case is forgiven.
  EXPECT_FALSE(command_op_from_name("sync-now"));
  EXPECT_FALSE(command_op_from_name("SYNC_NOW"));
}

TEST(DecodeToSync, Hello) {
  // An empty settings object is enough, since no key inside it is demanded here.
  auto m = decode_to_sync(R"({"type":"hello","suffix":"x","userdata_dir":"/u","state_dir":"/s","settings":{}})");
  ASSERT_TRUE(m) << m.error();
  const auto* hello = m->get<HelloMsg>();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->suffix, "x");
  EXPECT_EQ(hello->userdata_dir, "/u");
  EXPECT_EQ(hello->state_dir, "/s");
  EXPECT_FALSE(hello->portable);
  // The same frame without "state_dir" is refused, while the absent "portable" above just means
  // false.
  EXPECT_FALSE(decode_to_sync(R"({"type":"hello","suffix":"x","userdata_dir":"/u","settings":{}})"));
}

TEST(DecodeToSync, CommandDefaultsAndRefusals) {
  // "extra" is unknown to a command and skipped together with its nested value; the absent args
  // stay null.
  auto m = decode_to_sync(R"({"type":"command","id":7,"op":"sync_now","extra":{"big":[[[]]]}})");
  ASSERT_TRUE(m);
  const auto* c = m->get<CommandMsg>();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, 7u);
  EXPECT_EQ(c->op, CommandOp::SyncNow);
  EXPECT_TRUE(c->args.is_null());

  auto no_id = decode_to_sync(R"({"type":"command","op":"sync_now","args":{}})");
  ASSERT_FALSE(no_id);
  // Searches for the words only, because the position follows them in the same text.
  EXPECT_NE(no_id.error().find("missing field `id`"), std::string::npos);
  EXPECT_FALSE(decode_to_sync(R"({"type":"command","id":1,"op":"sync-now"})"));
  // An id must be an unsigned whole number: -1 and 1.5 are refused rather than wrapped or rounded.
  // An op must be a string.
  EXPECT_FALSE(decode_to_sync(R"({"type":"command","id":-1,"op":"sync_now"})"));
  EXPECT_FALSE(decode_to_sync(R"({"type":"command","id":1.5,"op":"sync_now"})"));
  EXPECT_FALSE(decode_to_sync(R"({"type":"command","id":1,"op":3})"));
}

TEST(DecodeToSync, ReplyOutcomes) {
  // Null and absent must look the same to the caller. The third frame puts "id" before "type", so
  // the tag need not come first.
  for (const char* text : {R"({"type":"reply","id":5,"result":null})", R"({"type":"reply","id":5})",
                           R"({"id":5,"type":"reply","error":null})"}) {
    auto m = decode_to_sync(text);
    ASSERT_TRUE(m) << text;
    const auto* r = m->get<ReplyMsg>();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, 5u);
    EXPECT_FALSE(r->result);
    EXPECT_FALSE(r->error);
  }
  // Result and error may come together, and an empty error is still an error that is present, not
  // an absent one.
  auto both = decode_to_sync(R"({"type":"reply","id":1,"result":{"a":1},"error":""})");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->get<ReplyMsg>()->error, "");
  EXPECT_FALSE(decode_to_sync(R"({"type":"reply","id":1,"error":5})"));
}

// A repeated key is refused only where the record it sits in defines that key.
struct RepeatCase {
  const char* frame;
  const char* refusal;  // the whole error; nullptr: accepted
};

TEST(DecodeToSync, RepeatedKeysAreRefusedOnlyWhereTheRecordKnowsThem) {
  // In the accepted frames the repeated key means nothing to its record: "suffix" belongs to hello
  // but not to a command, "url" isn't read for an ftp backend, and args are free-form. The column
  // of a refusal is the closing quote of the second key: in {"type":"reply","id":1,"id":2} that
  // key spans columns 24 to 27, hence 27. Inside a nested record the error also names the
  // enclosing field.
  const std::vector<RepeatCase> cases = {
      {R"({"type":"hello","x":1,"suffix":"s","userdata_dir":"/u","state_dir":"/s","settings":{"y":1,"y":2},"x":2})",
       nullptr},
      {R"({"type":"command","id":1,"op":"sync_now","suffix":1,"suffix":2})", nullptr},
      {R"({"type":"command","id":1,"op":"sync_now","args":{"a":1,"a":2}})", nullptr},
      {R"({"type":"settings","content":{"theme":1,"theme":2},"backend":{"type":"ftp","url":1,"url":2}})", nullptr},
      {R"({"type":"shutdown","id":1,"id":2})", nullptr},
      {R"({"type":"reply","id":1,"id":2})", "duplicate field `id` at line 1 column 27"},
      {R"({"type":"hello","suffix":"s","suffix":"s","userdata_dir":"/u","state_dir":"/s","settings":{}})",
       "duplicate field `suffix` at line 1 column 37"},
      {R"({"type":"settings","enabled":true,"enabled":true})", "duplicate field `enabled` at line 1 column 43"},
      {R"({"type":"settings","content":{"themes":true,"themes":false}})",
       "duplicate field `themes` (field `content`) at line 1 column 52"},
      {R"({"type":"settings","backend":{"type":"ftp","type":"s3"}})",
       "duplicate field `type` (field `backend`) at line 1 column 49"},
      {R"({"type":"settings","backend":{"type":"webdav","url":"a","user":"u","url":"b"}})",
       "duplicate field `url` (field `backend`) at line 1 column 72"},
      {R"({"type":"shutdown","type":"shutdown"})", "duplicate field `type` at line 1 column 25"},
  };
  for (const RepeatCase& c : cases) {
    auto decoded = decode_to_sync(c.frame);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(decoded) << c.frame << ": " << decoded.error();
    } else {
      // Has to stop the test on failure, since error() may not be called on a decoded message.
      ASSERT_FALSE(decoded) << c.frame;
      EXPECT_EQ(decoded.error(), c.refusal) << c.frame;
    }
  }
}

// Refusals name where the fault is, never what the input says there.
TEST(DecodeToSync, RefusalsCarryTheirPosition) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"type":"command","op":"sync_now"})", "missing field `id` at line 1 column 34"},
      {"{\"type\":\"command\",\n\"id\":-1,\"op\":\"sync_now\"}", "(field `id`) at line 2 column 7"},
      {R"({"type":"settings","backend":{"type":"webdav","url":"secret"}})",
       "missing field `user` (field `backend`) at line 1 column 61"},
      {R"({"type":"settings","content":{"stats":"secret"}})", "(field `stats`) (field `content`) at line 1 column 46"},
      {R"({"type":"secret"})", "at line 1 column 16"},
      {R"(["secret"])", "at line 1 column 10"},
  };
  for (const auto& [frame, tail] : cases) {
    auto decoded = decode_to_sync(frame);
    ASSERT_FALSE(decoded) << frame;
    // Compares the end only, so most cases leave the wording in front of the position open.
    EXPECT_TRUE(decoded.error().ends_with(tail)) << frame << "\n" << decoded.error();
    // The word is planted in several frames as a value or tag, and must not come back in the
    // message.
    EXPECT_EQ(decoded.error().find("secret"), std::string::npos) << decoded.error();
  }
}

// A frame whose value ends at a NUL byte has trailing text, whether or not it carries secrets:
// the generic parser stops there as at the end, the reader of secret arguments does not.
TEST(DecodeToSync, ANulByteAfterTheValueIsTrailingText) {
  // The first two frames take the path for secret arguments, the last two the generic one; both
  // must refuse alike.
  const std::vector<std::string> frames = {
      R"({"type":"command","id":3,"op":"set_secret","args":{"password":"p"}})",
      R"({"type":"command","id":3,"op":"import_key","args":{"key":"k"}})",
      R"({"type":"command","id":3,"op":"sync_now"})",
      R"({"type":"shutdown"})",
  };
  for (const std::string& frame : frames) {
    // The lengths are given explicitly because a string built from a bare literal would end at the
    // NUL. The tails put it last, before other text, and after a space.
    for (const std::string& tail : {std::string(1, '\0'), std::string("\0junk", 5), std::string(" \0{}", 4)}) {
      auto decoded = decode_to_sync(frame + tail);
      ASSERT_FALSE(decoded) << frame;
      // The column is that of the last byte before the NUL. For the tail of a space, NUL and
      // braces, find gives 1, so the column is one past the frame, on the space.
      EXPECT_EQ(decoded.error(), "syntax error at line 1 column " + std::to_string(frame.size() + tail.find('\0')));
    }
  }
}

// The string arguments of the commands that carry secrets are read apart from the generic
// parser; what a command receives, and how a frame is refused, must not change for it. Each
// such command is compared with a command of a name as long that is read the generic way.
TEST(DecodeToSync, SecretArgumentsReadAsAnyOthers) {
  // The names in a pair must be equally long, 10 and 10 or 14 and 14 letters, or the columns in
  // the two refusals would differ.
  const std::vector<std::pair<std::string, std::string>> ops = {{"import_key", "export_key"},
                                                                {"set_secret", "export_key"},
                                                                {"import_link", "export_link"},
                                                                {"inspect_link", "login_cancel"},
                                                                {"login_callback", "set_group_name"}};
  // Ends of frames that strain a second reader: escapes and a surrogate pair, a line break before
  // args, raw multi-byte text, a key repeated within args, args repeated as a whole, args that are
  // a bare string, a bad id after the secret, a trailing comma and a lone surrogate. Whether each
  // is accepted isn't stated here; the generic command decides.
  const std::vector<std::string> rests = {
      R"(,"args":{"key":"plain","n":1,"o":{"k":"v"}}})",
      R"(,"args":{"link":"a\"b\\c\/d\n\u00e9\ud83d\ude00","passphrase":null}})",
      "\n,\"args\":{\"url\":\"\xE4\xB8\xAD\xE6\x96\x87\"}}",
      R"(,"args":{"password":"first","password":"last","password":"kept"}})",
      R"(,"args":{"key":"x"},"id":-1})",
      R"(,"args":{"key":"x"},"args":{"key":"y"}})",
      R"(,"args":"a bare text"})",
      R"(,"args":{"key":"x"},"extra":[1,{"a":"b"}]})",
      R"(,"args":{"key":"x",}})",
      R"(,"args":{"key":"\ud800"}})",
  };
  for (const auto& [secret, plain] : ops) {
    for (const std::string& rest : rests) {
      // Ends inside the op's opening quote; the closing one is added after the name.
      const std::string head = R"({"type":"command","id":3,"op":")";
      auto got = decode_to_sync(head + secret + "\"" + rest);
      auto want = decode_to_sync(head + plain + "\"" + rest);
      // Both must decode or both be refused. A refusal is then compared as a whole text, position
      // included, and there is no command left to look at.
      ASSERT_EQ(got.has_value(), want.has_value()) << secret << rest;
      if (!got) {
        EXPECT_EQ(got.error(), want.error()) << secret << rest;
        continue;
      }
      const auto* command = got->get<CommandMsg>();
      ASSERT_NE(command, nullptr);
      // The op is checked against its own name, since it differs from the generic one by design;
      // only the args must be equal, which also shows that the masked texts were restored.
      EXPECT_EQ(command_op_name(command->op), secret);
      EXPECT_EQ(command->args, want->get<CommandMsg>()->args) << secret << rest;
    }
  }
}

TEST(DecodeToSync, ShutdownAndTags) {
  // Other keys beside a shutdown tag are ignored, whatever they hold.
  auto m = decode_to_sync(R"({"type":"shutdown","why":[1]})");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->get<ShutdownMsg>());
  // Refused in turn: wrong case, no tag, a tag that isn't a string, roots that aren't objects, a
  // repeated tag, empty and blank input, a second value after the first, and a leading byte order
  // mark.
  for (const char* text : {R"({"type":"Shutdown"})", R"({"kind":"shutdown"})", R"({"type":1})", R"([])", "3",
                           R"({"type":"shutdown","type":"shutdown"})", "", " ", R"({"type":"shutdown"} {})",
                           "\xEF\xBB\xBF{\"type\":\"shutdown\"}"}) {
    EXPECT_FALSE(decode_to_sync(text)) << text;
  }
  // White space after the value is no trailing text, unlike the second object above.
  EXPECT_TRUE(decode_to_sync("{\"type\":\"shutdown\"}\n \t\r"));
}

TEST(DecodeToSync, SettingsBesideType) {
  // The fields sit directly beside "type", with no object around them.
  auto m = decode_to_sync(R"({"type":"settings","enabled":true,"interval_min":5})");
  ASSERT_TRUE(m);
  const auto* s = m->get<SettingsMsg>();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->settings.enabled);
  EXPECT_EQ(s->settings.interval_min, 5u);
  // A text is not taken for a bool, even one that reads like it.
  EXPECT_FALSE(decode_to_sync(R"({"type":"settings","enabled":"yes"})"));
}

TEST(DecodeToSync, NestingLimit) {
  auto nested = [](int depth) {
    std::string args(static_cast<std::size_t>(depth), '[');
    args += std::string(static_cast<std::size_t>(depth), ']');
    return R"({"type":"command","id":1,"op":"sync_now","args":)" + args + "}";
  };
  // The frame's own object counts as a level: 127 arrays make 128 levels and pass, 128 arrays make
  // 129 and fail.
  EXPECT_TRUE(decode_to_sync(nested(127)));
  EXPECT_FALSE(decode_to_sync(nested(128)));
}

TEST(DecodeToSync, ErrorsNeverQuoteTheInput) {
  // Two ways to fail with private text in the frame: an unknown tag here, a syntax error below.
  // The second must still say where it happened.
  auto m = decode_to_sync(R"({"type":"secret-password-here"})");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().find("secret-password-here"), std::string::npos);
  auto syntax = decode_to_sync(R"({"type":"hello", password123})");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().find("password123"), std::string::npos);
  EXPECT_NE(syntax.error().find("line 1"), std::string::npos);
}

TEST(EncodeFromSync, CommandReplyKeysAndGenericOrder) {
  // Keys are inserted out of order on purpose, at both levels: generic values come out sorted, so
  // "alpha" precedes "zeta" and "a" precedes "b".
  Value result = Value::object();
  result["zeta"] = 1;
  result["alpha"] = Value::object({{"b", 2}, {"a", 1}});
  EXPECT_EQ(encode_from_sync(FromSync{CommandReplyMsg{3, result, std::nullopt}}),
            R"({"type":"command_reply","id":3,"result":{"alpha":{"a":1,"b":2},"zeta":1}})");
  // With nothing to report both keys are left out, not written as null.
  EXPECT_EQ(encode_from_sync(FromSync{CommandReplyMsg{3, std::nullopt, std::nullopt}}),
            R"({"type":"command_reply","id":3})");
  EXPECT_EQ(encode_from_sync(FromSync{CommandReplyMsg{4, std::nullopt, "正在同步，请稍后再试"}}),
            R"({"type":"command_reply","id":4,"error":"正在同步，请稍后再试"})");
}

// A reply that holds a secret is written by other writers, into a wiping buffer: the core reads
// the same bytes.
TEST(EncodeFromSync, AReplyHoldingASecretReadsAsAnyOther) {
  // Covers what the two sets of writers could do differently: a plain object, a text with a quote
  // and a line break to escape, a fraction, an error beyond ASCII, and a reply with neither part.
  const std::vector<CommandReplyMsg> replies = {
      {3, Value{{"ok", true}, {"key", "gnzs-3x7q-aaaa"}}, std::nullopt, true},
      {4, Value{{"link", "drelinput-sync#e1.abc\"\n"}, {"encrypted", true}, {"n", 1.5}}, std::nullopt, true},
      {5, std::nullopt, "口令至少 8 个字符", true},
      {6, std::nullopt, std::nullopt, true},
  };
  for (const CommandReplyMsg& reply : replies) {
    platform::SecretText out;
    append_reply(out, reply);
    // Byte equality is the point, so the buffer is copied into a string and compared whole.
    EXPECT_EQ(std::string(out.begin(), out.end()), encode_from_sync(FromSync{reply}));
  }
}

TEST(EncodeFromSync, RequestAndEscapes) {
  // Null params keep their key, unlike the parts of a reply.
  EXPECT_EQ(encode_from_sync(FromSync{RequestMsg{1, "data.beginEdit", nullptr}}),
            R"({"type":"request","id":1,"method":"data.beginEdit","params":null})");
  Value params = Value::object({{"p", "a\"b\\c\n\x01/é"}, {"n", std::nan("")}});
  EXPECT_EQ(
      encode_from_sync(FromSync{RequestMsg{2, "m", params}}),
      "{\"type\":\"request\",\"id\":2,\"method\":\"m\",\"params\":{\"n\":null,\"p\":\"a\\\"b\\\\c\\n\\u0001/é\"}}");
}

TEST(EncodeFromSync, StatusLeavesOutAbsentParts) {
  // Only five texts are set. The other fixed keys still appear, as null, zero, false or empty, and
  // the object ends at "last_round" because the seven parts after it have nothing to tell.
  SyncStatus s;
  s.phase = "not_configured";
  s.device = "pc";
  s.group = "pc";
  s.same_id_default = "new_device";
  s.device_name = "未命名设备";
  EXPECT_EQ(encode_from_sync(FromSync{StatusMsg{s}}),
            R"({"type":"status","phase":"not_configured","last_ok":null,"last_error":null,"pending":0,)"
            R"("local_changes":0,"conflicts":0,"conflict_paths":[],"has_secret":false,"joined":false,"device":"pc",)"
            R"("device_name":"未命名设备","same_id_default":"new_device","group":"pc","group_name":"",)"
            R"("needs_identity":false,"round":0,"last_round":null})");
}

TEST(EncodeFromSync, StatusWithEveryPart) {
  SyncStatus s;
  s.phase = "idle";
  s.last_ok = 5;
  s.last_error = "e";
  // Filled by position, so the values follow the order of the struct's fields: ok, downloaded 1,
  // uploaded 2, conflicts 3, no error, forced.
  s.last_round = LastRound{true, 1, 2, 3, std::nullopt, true};
  s.removed_with_data = {"old"};
  s.usage = utils::json::OrderedValue::object({{"total", 1}});
  s.usage_busy = true;
  s.usage_error = "u";
  // Shows a null beside a value: expires_at is absent and written as null, purge_at is 9.
  s.official = OfficialStatus{"acc", 1, 2, "active", std::nullopt, 9, "https://m", 10};
  s.login = LoginStatus{1, "waiting", "browser", "https://l", "", "", 99, "", "", ""};
  s.update_notice = "n";
  std::string json = encode_from_sync(FromSync{StatusMsg{s}});
  // Looks from "last_round" to the closing brace, so it pins the order of the optional parts and
  // that nothing follows them; the keys before are pinned by the test above. A failure prints the
  // whole text.
  EXPECT_NE(
      json.find(R"("last_round":{"ok":true,"downloaded":1,"uploaded":2,"conflicts":3,"error":null,"forced":true},)"
                R"("removed_with_data":["old"],"usage":{"total":1},"usage_busy":true,"usage_error":"u",)"
                R"("official":{"account":"acc","used":1,"quota":2,"state":"active","expires_at":null,"purge_at":9,)"
                R"("manage_url":"https://m","checked_at":10},"login":{"id":1,"state":"waiting","method":"browser",)"
                R"("url":"https://l","user_code":"","verification_uri":"","expires_at":99,"account_id":"",)"
                R"("account":"","error":""},"update_notice":"n"})"),
      std::string::npos)
      << json;
}

}  // namespace
}  // namespace drel::ipc
