/*
 * Pins what decode_msg_frame accepts and the exact error text for what it refuses, then checks the
 * bytes the encoders write. Refused bodies run through a parameterized suite that compares whole
 * error strings. Bodies that are odd but readable are encoded again, so the written JSON shows
 * which values were kept and which defaults were filled in. The encoder tests compare literal
 * JSON, hand-written output against a parse and dump by the JSON library, and whole frames against
 * their own round trip.
 */
#include "extension_host/protocol/msg_codec.h"

#include <limits>

#include <gtest/gtest.h>

namespace drel::ext_host {
namespace {

// One refused body and the text it must give. It is an aggregate, so a case in the list below is
// just its three strings in this order.
struct DecodeFailure {
  const char* name;
  // A std::string rather than a C string, so that a case can hold a NUL byte: "after a NUL byte"
  // passes its length of 17 (12 bytes of JSON, the NUL, then "junk").
  std::string body;
  // Compared as a whole, so line and column numbers count too: changing any wording of the decoder
  // breaks the cases that use it.
  std::string error;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const DecodeFailure& c, std::ostream* os) { *os << c.name; }

class DecodeFailures : public ::testing::TestWithParam<DecodeFailure> {};

// The ASSERT has to come before the comparison: calling error() on a result that holds a frame is
// undefined, and a body read by mistake should fail here under its case name.
TEST_P(DecodeFailures, GiveTheExpectedText) {
  auto frame = decode_msg_frame(GetParam().body);
  ASSERT_FALSE(frame) << GetParam().name;
  EXPECT_EQ(frame.error(), GetParam().error);
}

// An options message whose member "x" holds that many arrays inside one another. The message
// object and "values" are two levels themselves, so nested(n) is n + 2 levels deep. The text
// before the first bracket is 29 bytes long, which puts the 126th opening bracket, level 128, at
// column 155, the column the "too deep" case expects.
std::string nested(int arrays) {
  return R"({"t":"options","values":{"x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}}";
}

// The cases fix which fault is told when a body has several, so a new case should have one fault
// or be about that order. In the positional form, a short array is told by the index of the first
// required field left without an element, not by its element count. For ["key",1] the one element
// is the ts; sid, app, key and mods may be absent, and class at index 5 may not, hence "invalid
// length 5" of 8. An array that is too long is told by its real count, without the tag:
// ["lifecycle",1,"a",3] gives 3.
INSTANTIATE_TEST_SUITE_P(
    Msg, DecodeFailures,
    ::testing::Values(
        DecodeFailure{"empty", "", "EOF while parsing a value at line 1 column 0"},
        DecodeFailure{"trailing", R"({"t":"ping"} x)", "trailing characters at line 1 column 13"},
        DecodeFailure{"after a NUL byte", std::string("{\"t\":\"ping\"}\0junk", 17),
                      "trailing characters at line 1 column 12"},
        DecodeFailure{"no tag", "{}", "missing field `t`"},
        DecodeFailure{"numeric tag", R"({"t":5})", "invalid type: integer `5`, expected variant identifier"},
        DecodeFailure{"not an object", "7", "invalid type: integer `7`, expected internally tagged enum Msg"},
        DecodeFailure{"key without class", R"({"t":"key","ts":1})", "missing field `class`"},
        DecodeFailure{"mode without chinese", R"({"t":"mode","ts":1,"full_width":true})", "missing field `chinese`"},
        DecodeFailure{"negative ts", R"({"t":"key","ts":-1,"class":"c"})", "invalid value: integer `-1`, expected u64"},
        DecodeFailure{"float ts", R"({"t":"key","ts":5.0,"class":"c"})",
                      "invalid type: floating point `5.0`, expected u64"},
        DecodeFailure{"page too big", R"({"t":"candidates","ts":1,"items":[],"page":4294967296})",
                      "invalid value: integer `4294967296`, expected u32"},
        DecodeFailure{"rect of three", R"({"t":"commit","ts":1,"text":"a","rect":[1,2,3]})",
                      "invalid length 3, expected an array of length 4"},
        DecodeFailure{"rect of five", R"({"t":"commit","ts":1,"text":"a","rect":[1,2,3,4,5]})",
                      "invalid length 5, expected 4 elements in sequence"},
        DecodeFailure{"rect element too big", R"({"t":"commit","ts":1,"text":"a","rect":[1,2,3,2147483648]})",
                      "invalid value: integer `2147483648`, expected i32"},
        DecodeFailure{"handled as number", R"({"t":"key","ts":1,"class":"c","handled":1})",
                      "invalid type: integer `1`, expected a boolean"},
        DecodeFailure{"string where number", R"({"t":"key","ts":"x\"y","class":"c"})",
                      "invalid type: string, expected u64"},
        DecodeFailure{"null where defaulted", R"({"t":"key","ts":1,"class":"c","sid":null})",
                      "invalid type: null, expected u64"},
        DecodeFailure{"grant not a record", R"({"t":"config","extensions":[true]})",
                      "invalid type: boolean `true`, expected struct ExtensionGrant"},
        DecodeFailure{"options not a map", R"({"t":"options","values":[]})", "invalid type: sequence, expected a map"},
        // Members are converted in key order before missing fields are settled.
        DecodeFailure{"bad member before missing", R"({"t":"key","app":1})",
                      "invalid type: integer `1`, expected a string"},
        DecodeFailure{"too deep", nested(126), "recursion limit exceeded at line 1 column 155"},
        // Wrong types, each naming the value it got.
        DecodeFailure{"item not a string", R"({"t":"candidates","ts":1,"items":[1]})",
                      "invalid type: integer `1`, expected a string"},
        DecodeFailure{"mods not a sequence", R"({"t":"key","ts":1,"class":"c","mods":"x"})",
                      "invalid type: string, expected a sequence"},
        DecodeFailure{"key as number", R"({"t":"key","ts":1,"class":"c","key":5})",
                      "invalid type: integer `5`, expected a string"},
        DecodeFailure{"rect not an array", R"({"t":"commit","ts":1,"text":"a","rect":{}})",
                      "invalid type: map, expected an array of length 4"},
        DecodeFailure{"rect element a string", R"({"t":"commit","ts":1,"text":"a","rect":[1,2,"a",4]})",
                      "invalid type: string, expected i32"},
        DecodeFailure{"protocol version float", R"({"t":"hello","protocol":[1.5]})",
                      "invalid type: floating point `1.5`, expected u32"},
        DecodeFailure{"core as boolean", R"({"t":"welcome","protocol":1,"granted":[],"core":false})",
                      "invalid type: boolean `false`, expected a string"},
        DecodeFailure{"status error as number", R"({"t":"status","extensions":[{"id":"x","state":"s","error":1}]})",
                      "invalid type: integer `1`, expected a string"},
        DecodeFailure{"tag of array form not a string", "[5]",
                      "invalid type: integer `5`, expected variant identifier"},
        DecodeFailure{"empty array form", "[]", "invalid length 0, expected internally tagged enum Msg"},
        DecodeFailure{"string body", R"("ping")", "invalid type: string, expected internally tagged enum Msg"},
        DecodeFailure{"null body", "null", "invalid type: null, expected internally tagged enum Msg"},
        // Numbers out of the field's range.
        DecodeFailure{"negative page", R"({"t":"candidates","ts":1,"items":[],"page":-1})",
                      "invalid value: integer `-1`, expected u32"},
        DecodeFailure{"rect element below i32", R"({"t":"commit","ts":1,"text":"a","rect":[-2147483649,0,0,0]})",
                      "invalid value: integer `-2147483649`, expected i32"},
        DecodeFailure{"ts beyond u64", R"({"t":"key","ts":18446744073709551616,"class":"c"})",
                      "invalid type: floating point `18446744073709551616.0`, expected u64"},
        DecodeFailure{"terminals beyond u32", R"({"t":"presence","ts":1,"terminals":4294967296})",
                      "invalid value: integer `4294967296`, expected u32"},
        // Missing keys: the first in the record's own order, not the keys' byte order.
        DecodeFailure{"welcome empty", R"({"t":"welcome"})", "missing field `protocol`"},
        DecodeFailure{"welcome without granted", R"({"t":"welcome","protocol":1})", "missing field `granted`"},
        DecodeFailure{"mode empty", R"({"t":"mode"})", "missing field `ts`"},
        DecodeFailure{"lifecycle without event", R"({"t":"lifecycle","ts":1})", "missing field `event`"},
        DecodeFailure{"commit without text", R"({"t":"commit","ts":1,"rect":null})", "missing field `text`"},
        // A repeated key counts with its last value.
        DecodeFailure{"repeated key bad last", R"({"t":"key","ts":1,"ts":-1,"class":"c"})",
                      "invalid value: integer `-1`, expected u64"},
        DecodeFailure{"repeated tag last wins", R"({"t":"ping","t":"lifecycle","ts":1})", "missing field `event`"},
        // Unknown keys are passed over, whatever they hold.
        DecodeFailure{"unknown key beside a fault", R"({"t":"key","zz":[1],"class":5,"ts":1})",
                      "invalid type: integer `5`, expected a string"},
        // Nested records.
        DecodeFailure{"grant without id", R"({"t":"config","extensions":[{"granted":["mode"]}]})",
                      "missing field `id`"},
        DecodeFailure{"grant options not a map", R"({"t":"config","extensions":[{"id":"x","options":[]}]})",
                      "invalid type: sequence, expected a map"},
        DecodeFailure{"extensions not a sequence", R"({"t":"status","extensions":{}})",
                      "invalid type: map, expected a sequence"},
        DecodeFailure{"second status bad", R"({"t":"status","extensions":[{"id":"a","state":"s"},{"id":"b"}]})",
                      "missing field `state`"},
        DecodeFailure{"status in key order", R"({"t":"status","extensions":[{"id":"x","state":1,"dropped":-1}]})",
                      "invalid value: integer `-1`, expected u64"},
        DecodeFailure{"status value before missing", R"({"t":"status","extensions":[{"restarts":"r"}]})",
                      "invalid type: string, expected u32"},
        DecodeFailure{"positional status too short", R"({"t":"status","extensions":[["x"]]})",
                      "invalid length 1, expected struct ExtensionStatus with 5 elements"},
        DecodeFailure{"positional status too long", R"({"t":"status","extensions":[["x","s",0,0,null,1]]})",
                      "invalid length 6, expected 5 elements in sequence"},
        DecodeFailure{"positional grant bad options", R"({"t":"config","extensions":[["x",[],5]]})",
                      "invalid type: integer `5`, expected a map"},
        // Several faults: values in the keys' byte order first, then the first missing key.
        DecodeFailure{"observed before ts", R"({"t":"key","observed":1,"ts":"x"})",
                      "invalid type: integer `1`, expected a boolean"},
        DecodeFailure{"bad ts before missing class", R"({"t":"key","ts":"x"})", "invalid type: string, expected u64"},
        DecodeFailure{"schema before missing ts", R"({"t":"mode","schema":1})",
                      "invalid type: integer `1`, expected a string"},
        DecodeFailure{"rect before text", R"({"t":"commit","ts":1,"rect":[1],"text":5})",
                      "invalid length 1, expected an array of length 4"},
        DecodeFailure{"rect element before its length", R"({"t":"commit","ts":1,"text":"a","rect":[1,"a"]})",
                      "invalid type: string, expected i32"},
        DecodeFailure{"first bad item", R"({"t":"subscribe","events":["a",1,true]})",
                      "invalid type: integer `1`, expected a string"},
        // The positional form: elements in the record's order.
        DecodeFailure{"positional too short", R"(["key",1])",
                      "invalid length 5, expected struct KeyEvent with 8 elements"},
        DecodeFailure{"positional nothing", R"(["lifecycle"])",
                      "invalid length 0, expected struct LifecycleEvent with 2 elements"},
        DecodeFailure{"positional too long", R"(["lifecycle",1,"a",3])",
                      "invalid length 3, expected 2 elements in sequence"},
        DecodeFailure{"positional bad before short", R"(["mode",1,"x"])", "invalid type: string, expected a boolean"},
        DecodeFailure{"positional bad before long", R"(["lifecycle",-1,"a",3])",
                      "invalid value: integer `-1`, expected u64"}),
    [](const auto& info) {
      // GoogleTest does not take spaces in the names of parameterized tests and needs each name to
      // be unique, so "no tag" becomes "no_tag". Two case names that differ only in punctuation
      // would become the same name and clash.
      std::string name = info.param.name;
      // The cast matters for bytes above 0x7F: where char is signed they are negative, and isalnum
      // is undefined for such values.
      for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

// The accepting side of the depth limit: 125 arrays and the two objects around them make 127
// levels, and one array more is the "too deep" case above. Move both together if the limit
// changes.
TEST(MsgDecode, NestingOf127LevelsIsRead) {
  auto frame = decode_msg_frame(nested(125));
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_TRUE(std::holds_alternative<Options>(frame->msg));
}

TEST(MsgDecode, UnknownTagsAndExtraMembersAreAccepted) {
  // Tags are matched with their case, so "Key" is as unknown as "nope". Its ts of "junk" raises no
  // error, because an unknown message has no fields to convert. A peer may therefore send message
  // kinds this side does not know without the read failing.
  for (std::string body : {R"({"t":"Key","ts":"junk"})", R"({"t":"nope"})"}) {
    auto frame = decode_msg_frame(body);
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_TRUE(std::holds_alternative<Unknown>(frame->msg));
  }
  // Three allowances in one body: a member the message does not have, a "v" other than 1, and a
  // space after the closing brace. By contrast, the "trailing" case above shows that other text
  // after the brace is refused.
  auto ping = decode_msg_frame(R"({"t":"ping","x":[1],"v":7} )");
  ASSERT_TRUE(ping);
  EXPECT_TRUE(std::holds_alternative<Ping>(ping->msg));
}

TEST(MsgDecode, DefaultsCountersAndDuplicates) {
  // The envelope's counters are read leniently, unlike the message's own numbers: a negative seq
  // and a dropped that is a string both count as 0, while a negative ts refuses the whole body.
  auto frame = decode_msg_frame(R"({"t":"key","ts":9,"class":"letter","seq":-3,"dropped":"x"})");
  ASSERT_TRUE(frame) << frame.error();
  const auto& key = std::get<KeyEvent>(frame->msg);
  EXPECT_EQ(key.sid, 0u);
  EXPECT_EQ(key.app, "");
  EXPECT_FALSE(key.key);
  EXPECT_TRUE(key.mods.empty());
  EXPECT_FALSE(key.handled || key.observed);
  EXPECT_EQ(frame->seq, 0u);
  EXPECT_EQ(frame->dropped, 0u);

  // The last tag decides which record is read, so this is a mode message and not a ping. Its
  // schema is absent and becomes empty text, while a missing chinese or full_width would be an
  // error.
  auto dup = decode_msg_frame(R"({"t":"ping","t":"mode","ts":1,"chinese":true,"full_width":false,"seq":4})");
  ASSERT_TRUE(dup) << dup.error();
  EXPECT_EQ(std::get<ModeEvent>(dup->msg).schema, "");
  EXPECT_EQ(dup->seq, 4u);

  // Null stands for an absent value only where the field is optional in the record itself, as rect
  // is. For a field that merely has a default, such as sid, null is an error; see "null where
  // defaulted" above.
  auto rect = decode_msg_frame(R"({"t":"commit","ts":1,"text":"a","rect":null})");
  ASSERT_TRUE(rect);
  EXPECT_FALSE(std::get<CommitEvent>(rect->msg).rect);
}

// Frames that read despite oddities, each with the body the host would write for what it read.
TEST(MsgDecode, OddFramesReadAsWritten) {
  // Each pair is the body read and the body written back. In the first, ts is "x" and then 2: only
  // the last value is converted, so the bad one does no harm. Members that belong to other
  // messages, such as "class" in a lifecycle, are dropped unchecked. The rect holds both ends of
  // the i32 range. In the config case, one list mixes a positional grant with an object one. Ping
  // takes surplus elements because it has no fields to count, and an unknown tag is written back
  // as "unknown", not as it came.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"t":"lifecycle","ts":"x","ts":2,"event":"e"})", R"({"event":"e","t":"lifecycle","ts":2,"v":1})"},
      {R"({"t":"lifecycle","ts":1,"event":"e","class":5,"zz":{"a":[]}})",
       R"({"event":"e","t":"lifecycle","ts":1,"v":1})"},
      {R"({"t":"commit","ts":1,"text":"a","key":5,"rect":[0,-2147483648,2147483647,0]})",
       R"({"app":"","rect":[0,-2147483648,2147483647,0],"sid":0,"source":"","t":"commit","text":"a","ts":1,"v":1})"},
      {R"(["key",1,2,"a",null,[],"c"])",
       R"({"app":"a","class":"c","handled":false,"observed":false,"sid":2,"t":"key","ts":1,"v":1})"},
      {R"(["presence",4])", R"({"focused":false,"t":"presence","terminals":0,"ts":4,"v":1})"},
      {R"({"t":"presence","ts":18446744073709551615,"terminals":4294967295})",
       R"({"focused":false,"t":"presence","terminals":4294967295,"ts":18446744073709551615,"v":1})"},
      {R"(["config",[["x",["mode"],{"k":1}],{"id":"y"}]])",
       R"({"extensions":[{"granted":["mode"],"id":"x","options":{"k":1}},{"granted":[],"id":"y"}],"t":"config","v":1})"},
      {R"(["ping",1,2])", R"({"t":"ping","v":1})"},
      {R"({"t":"shutdown","ts":-1})", R"({"t":"shutdown","v":1})"},
      {R"(["nope",{}])", R"({"t":"unknown","v":1})"},
  };
  for (const auto& [body, written] : cases) {
    auto frame = decode_msg_frame(body);
    ASSERT_TRUE(frame) << body << ": " << frame.error();
    // Comparing the written body checks all fields at once, including the defaults filled in for
    // members that were absent.
    EXPECT_EQ(encode_msg_body(*frame), written) << body;
  }
}

TEST(MsgDecode, PositionalArrayForm) {
  auto frame = decode_msg_frame(R"(["lifecycle",5,"started"])");
  ASSERT_TRUE(frame) << frame.error();
  EXPECT_EQ(std::get<LifecycleEvent>(frame->msg).event, "started");
}

TEST(MsgEncode, MembersInByteOrderWithEnvelope) {
  // The values after the message are seq and then dropped. The written order is the reverse, since
  // members are sorted by key, and a dropped of 0 leaves no member at all.
  EXPECT_EQ(encode_msg_body({Pong{}, 3, 0}), R"({"seq":3,"t":"pong","v":1})");
  EXPECT_EQ(encode_msg_body({Pong{}, 3, 7}), R"({"dropped":7,"seq":3,"t":"pong","v":1})");
  // The envelope's members go in between the message's own: "dropped" sorts after "core" and
  // before "granted", and "seq" after "protocol". Appending them at the end would break the byte
  // order.
  EXPECT_EQ(encode_msg_body({Welcome{1, {"mode"}, "1.2"}, 1, 44}),
            R"({"core":"1.2","dropped":44,"granted":["mode"],"protocol":1,"seq":1,"t":"welcome","v":1})");
  // An extension's own dropped and restarts are written even when 0, unlike the envelope's
  // dropped. Only error is left out when it has no value.
  Status status{{ExtensionStatus{"a", "running", 0, 0, std::nullopt}, ExtensionStatus{"b", "tripped", 2, 5, "x"}}};
  EXPECT_EQ(encode_msg_body({status}),
            R"({"extensions":[{"dropped":0,"id":"a","restarts":0,"state":"running"},)"
            R"({"dropped":5,"error":"x","id":"b","restarts":2,"state":"tripped"}],"t":"status","v":1})");
  // A key without a value and an empty mods are left out, while the empty app and the sid of 0 are
  // written.
  EXPECT_EQ(encode_msg_body({KeyEvent{1, 0, "", std::nullopt, {}, "c", false, false}}),
            R"({"app":"","class":"c","handled":false,"observed":false,"sid":0,"t":"key","ts":1,"v":1})");
  // Of the two empty members of a grant, granted is written as [] and options is left out.
  EXPECT_EQ(encode_msg_body({Config{{ExtensionGrant{"x", {}, {}}}}}),
            R"({"extensions":[{"granted":[],"id":"x"}],"t":"config","v":1})");
  EXPECT_EQ(encode_msg_body({LifecycleEvent{1, "a\x01\n\"\\/é"}}),
            "{\"event\":\"a\\u0001\\n\\\"\\\\/é\",\"t\":\"lifecycle\",\"ts\":1,\"v\":1}");
}

// Members are written without the general JSON writer where it can be done by hand; what is
// written must be what that writer would write, which is what it makes of the body read back.
TEST(MsgEncode, MembersWrittenByHandMatchTheJsonWriter) {
  // Texts at the edges of what needs escaping: a quote, a backslash, control characters, 0x7F just
  // past the printable range, multi-byte text, and bytes that are not UTF-8. The NUL text passes
  // its length of 5, or it would end at "nul".
  const std::string texts[] = {"",
                               "plain text",
                               "quote\"",
                               "back\\slash",
                               "tab\t",
                               "del\x7f",
                               "~ }{",
                               "中文",
                               std::string("nul\0x", 5),
                               "\xff not utf-8"};
  for (const std::string& text : texts) {
    // 0 leaves the envelope's counters out, 1 writes them, and the largest u64 needs all 20 digits
    // and would not fit a signed integer.
    for (std::uint64_t number : {std::uint64_t{0}, std::uint64_t{1}, std::numeric_limits<std::uint64_t>::max()}) {
      // The same text fills app, key, the single mod and class, so each place where a string is
      // written meets every escape case.
      KeyEvent key{number, number, text, text, {text}, text, true, false};
      std::string body = encode_msg_body({key, number, number});
      auto parsed = utils::json::parse_strict(body, {});
      ASSERT_TRUE(parsed) << body;
      // Equality here needs sorted keys, the same escapes and no spaces. A shortcut in the encoder
      // that differs from the library in one byte fails, even if the JSON means the same.
      EXPECT_EQ(utils::json::dump_compact(*parsed), body);
    }
  }
}

TEST(MsgEncode, FrameHasBigEndianLength) {
  std::string frame = encode_msg_frame({Ping{}});
  ASSERT_EQ(frame.size(), 4 + std::string(R"({"t":"ping","v":1})").size());
  // The body is 18 bytes long, hence 0x12 in the last place. The explicit length of 4 keeps the
  // leading NUL bytes, which would otherwise end the literal at once.
  EXPECT_EQ(frame.substr(0, 4), std::string("\0\0\0\x12", 4));
}

TEST(MsgEncode, EveryAlternativeRoundTrips) {
  // Numbers that are easily altered on the way: a fraction, a negative, and the largest u64, which
  // would lose digits as a double.
  JsonMap values{{"n", 1.5}, {"neg", -3}, {"big", 18446744073709551615ULL}, {"arr", JsonValue::array({1, "x"})}};
  // The list is kept by hand: a new alternative of Msg is tested only once it is added here.
  std::vector<Msg> all = {
      Hello{{1, 2}, {"key.class"}},
      Welcome{1, {"mode"}, "v"},
      Subscribe{{"key"}},
      Ping{},
      Pong{},
      KeyEvent{1, 2, "app", "a", {"ctrl"}, "letter", true, false},
      ModeEvent{1, true, false, "s"},
      CompositionEvent{1, 2, "a", "ni"},
      CandidatesEvent{1, 2, "a", 3, 4, {"你", "尼"}},
      CommitEvent{1, 2, "a", "你好", "src", std::array<std::int32_t, 4>{-1, 2, -3, 4}},
      PresenceEvent{1, 2, true},
      LifecycleEvent{1, "started"},
      Config{{ExtensionGrant{"x", {"mode"}, values}}},
      Options{values},
      Shutdown{},
      Status{{ExtensionStatus{"x", "running", 1, 2, "e"}}},
      Unknown{},
  };
  for (const Msg& msg : all) {
    // Both counters are non-zero, so that both are written and have to be read back.
    FrameEnvelope sent{msg, 7, 9};
    std::string frame = encode_msg_frame(sent);
    // The decoder takes the body alone, so the 4 length bytes are skipped.
    auto back = decode_msg_frame(std::string_view(frame).substr(4));
    ASSERT_TRUE(back) << back.error();
    // The messages are compared through their frames, which also covers the counters; the index
    // check then makes sure the same alternative came back.
    EXPECT_EQ(encode_msg_frame(*back), frame);
    EXPECT_EQ(back->msg.index(), msg.index());
  }
}

}  // namespace
}  // namespace drel::ext_host
