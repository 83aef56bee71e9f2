// The direct reading of event bodies must give what the general decoder gives, for the bodies
// it takes and for those it leaves to the general decoder. DREL_CORE_FRAME_SEEDS=N runs N
// seeds of the randomised comparison instead of the default.
#include "extension_host/protocol/core_frame_decoder.h"

#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "extension_host/protocol/msg_codec.h"

namespace drel::ext_host {
namespace {

// Bodies in the plain shapes: read directly, and to the same message as the general decoder.
const char* const kPlain[] = {
    R"({"app":"notepad.exe","class":"letter","handled":false,"key":"a","mods":["shift"],"observed":false,"sid":7,"t":"key","ts":1700000000123,"v":1})",
    R"({"t":"key","ts":0,"class":""})",
    R"({"t":"key","ts":18446744073709551615,"class":"c","key":null,"mods":[],"sid":0})",
    R"( {"t" : "key" , "ts":1,"class":"c"}  )",
    "\t{\r\n\"t\":\"key\",\"ts\":1,\"class\":\"c\"}\n",
    R"({"t":"key","ts":1,"class":"c","seq":18446744073709551615,"dropped":44})",
    R"({"t":"key","ts":1,"class":"c","seq":"3","dropped":null,"v":[true,"x",-5]})",
    R"({"t":"key","ts":1,"class":"c","seq":-0,"dropped":-3})",
    R"({"t":"mode","ts":2,"chinese":true,"full_width":false})",
    R"({"t":"mode","ts":2,"chinese":false,"full_width":true,"schema":"pinyin"})",
    R"({"t":"composition","ts":3,"code":"nihao","app":"终端","sid":1})",
    R"({"t":"candidates","ts":4,"items":["你好","拟好"],"page":4294967295,"selected":2})",
    "{\"t\":\"candidates\",\"ts\":4,\"items\":[\"\x7f\"]}",
    R"({"t":"candidates","ts":4,"items":[]})",
    R"({"t":"commit","ts":5,"text":"你好😀","rect":[-2147483648,2147483647,0,-0]})",
    R"({"t":"commit","ts":5,"text":"","rect":null,"source":"pinyin"})",
    R"({"t":"presence","ts":6,"terminals":3,"focused":true})",
    R"({"t":"presence","ts":6})",
    R"({"t":"lifecycle","ts":7,"event":"stopping","extra":"ignored","more":null})",
};

// Bodies outside the plain shapes, or failing: the general decoder judges them, with its texts.
const char* const kOther[] = {
    "",
    " ",
    "{",
    "{}",
    "[]",
    R"(["key",1,0,"","a",[],"c",false,false])",
    "\xEF\xBB\xBF{\"t\":\"ping\"}",
    R"({"t":"ping","x":{"y":1}})",
    R"({"t":"shutdown"})",
    R"({"t":"Key","ts":1,"class":"c"})",
    R"({"t":5})",
    R"({"t":null})",
    R"({"t":"key","ts":1})",
    R"({"t":"key","ts":-1,"class":"c"})",
    R"({"t":"key","ts":5.0,"class":"c"})",
    R"({"t":"key","ts":1e3,"class":"c"})",
    R"({"t":"key","ts":18446744073709551616,"class":"c"})",
    R"({"t":"key","ts":01,"class":"c"})",
    R"({"t":"key","ts":1,"class":"c","seq":1.5})",
    R"({"t":"key","ts":1,"class":"c","sid":null})",
    R"({"t":"key","ts":1,"class":"c","handled":1})",
    R"({"t":"key","ts":1,"class":"c","key":5})",
    R"({"t":"key","ts":1,"class":"c","mods":[1]})",
    R"({"t":"key","ts":1,"class":"c","mods":"shift"})",
    R"({"t":"key","ts":1,"class":"c\"d"})",
    R"({"t":"key","ts":1,"class":"\u0063"})",
    R"({"t":"key","ts":1,"class":"c","t":"mode"})",
    R"({"t":"key","ts":1,"ts":2,"class":"c"})",
    R"({"t":"key","ts":1,"class":"c"} x)",
    R"({"t":"key","ts":1,"class":"c",})",
    R"({"t":"key","ts":1,"class":"c" "sid":1})",
    "{\"t\":\"key\",\"ts\":1,\"class\":\"\x01\"}",
    "{\"t\":\"key\",\"ts\":1,\"class\":\"\xC3\"}",
    "{\"t\":\"key\",\"ts\":1,\"class\":\"\xED\xA0\x80\"}",
    "{\"t\":\"key\",\"ts\":1,\"class\":\"\xF4\x90\x80\x80\"}",
    "{\"t\":\"key\",\"ts\":1,\"class\":\"\xC0\xAF\"}",
    R"({"t":"mode","ts":2,"full_width":true})",
    R"({"t":"candidates","ts":4,"items":[],"page":4294967296})",
    R"({"t":"candidates","ts":4,"items":[["a"]]})",
    R"({"t":"commit","ts":5,"text":"a","rect":[1,2,3]})",
    R"({"t":"commit","ts":5,"text":"a","rect":[1,2,3,4,5]})",
    R"({"t":"commit","ts":5,"text":"a","rect":[1,2,3,2147483648]})",
    R"({"t":"commit","ts":5,"text":"a","rect":[1,2,3,-2147483649]})",
    R"({"t":"commit","ts":5,"text":"a","rect":[1,2,3,-]})",
    R"({"t":"presence","ts":6,"terminals":-1})",
    R"({"t":"lifecycle","ts":7})",
    R"({"t":"config","extensions":[{"id":"a","granted":["mode"]}]})",
};

void expect_same_as_reference(std::string_view body) {
  auto reference = decode_msg_frame(body);
  auto fast = decode_core_frame(body);
  ASSERT_EQ(fast.has_value(), reference.has_value()) << body;
  if (reference) {
    EXPECT_TRUE(*fast == *reference) << body;
  } else {
    EXPECT_EQ(fast.error(), reference.error()) << body;
  }
}

TEST(CoreFrameDecoder, ReadsPlainEventsDirectlyToTheReferenceMessage) {
  for (const char* body : kPlain) {
    auto plain = decode_plain_event(body);
    ASSERT_TRUE(plain.has_value()) << body;
    auto reference = decode_msg_frame(body);
    ASSERT_TRUE(reference.has_value()) << body << ": " << reference.error();
    EXPECT_TRUE(*plain == *reference) << body;
  }
}

TEST(CoreFrameDecoder, LeavesEveryOtherBodyToTheReference) {
  for (const char* body : kOther) {
    EXPECT_FALSE(decode_plain_event(body).has_value()) << body;
    expect_same_as_reference(body);
  }
}

// The general decoder's parser stops at a NUL byte; neither reading takes it for the body's end.
TEST(CoreFrameDecoder, RefusesANulByteAndWhatFollowsAnEvent) {
  for (const std::string& body : {std::string(kPlain[1]) + '\0', std::string(kPlain[8]) + std::string("\0junk", 5)}) {
    EXPECT_FALSE(decode_plain_event(body).has_value());
    auto frame = decode_core_frame(body);
    ASSERT_FALSE(frame.has_value()) << body;
    EXPECT_EQ(frame.error(), "trailing characters at line 1 column " + std::to_string(body.find('\0')));
  }
}

TEST(CoreFrameDecoder, KeepsTheCountersOfThePlainEnvelope) {
  auto frame = decode_plain_event(R"({"t":"presence","ts":6,"seq":3,"dropped":"x"})");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->seq, 3U);
  EXPECT_EQ(frame->dropped, 0U);
  EXPECT_TRUE(frame->msg == Msg(PresenceEvent{6, 0, false}));
}

int seed_count() {
  const char* count = std::getenv("DREL_CORE_FRAME_SEEDS");
  return count != nullptr ? std::atoi(count) : 20000;
}

// Bodies near the plain shapes: the tables' bodies with bytes changed, removed, doubled or
// swapped for JSON punctuation, so both sides of every boundary of the direct reading are met.
TEST(CoreFrameDecoder, AgreesWithTheReferenceOnMutatedBodies) {
  std::vector<std::string> bases(std::begin(kPlain), std::end(kPlain));
  bases.insert(bases.end(), std::begin(kOther), std::end(kOther));
  static constexpr char kBytes[] = "{}[]\":,-0123456789.eE tfnul\\\x01\x80\xC3\xA9\xE4\xBD\xA0";
  int plain_taken = 0;
  for (int seed = 0; seed < seed_count(); ++seed) {
    std::mt19937 random(static_cast<unsigned>(seed));
    std::string body = bases[random() % bases.size()];
    for (int edits = 1 + static_cast<int>(random() % 3); edits > 0 && !body.empty(); --edits) {
      std::size_t at = random() % body.size();
      char byte = kBytes[random() % (sizeof kBytes - 1)];
      switch (random() % 4) {
        case 0: body[at] = byte; break;
        case 1: body.erase(at, 1); break;
        case 2: body.insert(at, 1, byte); break;
        default: body.insert(at, body.substr(at, random() % 8)); break;
      }
    }
    if (decode_plain_event(body)) ++plain_taken;
    expect_same_as_reference(body);
    if (HasFailure()) return;
  }
  // The mutations must reach the direct reading, or the comparison shows nothing of it.
  EXPECT_GT(plain_taken, seed_count() / 100);
}

// A key given twice in one frame counts with its last value, in plain events, in the other
// messages and in nested records alike.
TEST(CoreFrameDecoder, AKeyGivenTwiceKeepsItsLastValue) {
  auto read = [](std::string_view body) {
    auto frame = decode_core_frame(body);
    EXPECT_TRUE(frame) << body << ": " << (frame ? "" : frame.error());
    return frame ? frame->msg : Msg{};
  };
  EXPECT_EQ(std::get<KeyEvent>(read(R"({"t":"key","ts":1,"class":"a","class":"b"})")).class_, "b");
  EXPECT_EQ(std::get<KeyEvent>(read(R"({"t":"key","ts":"x","class":"a","ts":2})")).ts, 2u);
  EXPECT_EQ(std::get<LifecycleEvent>(read(R"({"t":"lifecycle","ts":1,"event":"x","event":"y"})")).event, "y");
  EXPECT_EQ(std::get<Hello>(read(R"({"t":"hello","protocol":[1],"want":["a"],"want":["b"]})")).want,
            std::vector<std::string>{"b"});
  EXPECT_EQ(
      std::get<Config>(read(R"({"t":"config","extensions":[{"id":"a","granted":[],"id":"b"}]})")).extensions.at(0).id,
      "b");
  EXPECT_EQ(std::get<Subscribe>(read(R"({"t":"subscribe","events":["a"],"events":["b","c"]})")).events,
            (std::vector<std::string>{"b", "c"}));
}

}  // namespace
}  // namespace drel::ext_host
