/*
 * Checks that a learn state is read from JSON text with the same result whether the text comes
 * whole or in small pieces. The first test runs a table of short texts, good and bad, and compares
 * a one-line summary of each result. The second writes a large state out, reads it back in pieces
 * and compares the two states whole, then looks at how much memory the texts kept. The helpers
 * above the tests build the texts, cut them up and shorten the results.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "drel-sync/learn/learn_state.h"

namespace drel::sync {
namespace {

// What a text reads to, in a few words: the error, or the groups and the pending rewrite.
std::string summary(const std::expected<LearnState, std::string>& read) {
  // An error stands in for the summary, so one string comparison covers both accepted and refused
  // texts.
  if (!read) return read.error();
  std::string out;
  for (const auto& [name, group] : read->groups) {
    out += name + "=" + group.contrib + "|" + group.base + "|" + group.last_base + "|" + std::to_string(group.base_at) +
           ";";
  }
  // The leading space comes even when no group precedes it: a state with no groups and a pending
  // rewrite of one group gives " pending t:1".
  if (read->pending) out += " pending " + read->pending->token + ":" + std::to_string(read->pending->groups.size());
  return out;
}

// The text given `size` bytes at a time.
std::expected<LearnState, std::string> read_in_pieces(std::string_view text, std::size_t size) {
  std::size_t at = 0;
  // The last piece may be shorter than the size asked for. After it, "at" equals the text's size,
  // where substr is still valid and gives an empty piece on each further call.
  return learn_state_from_pieces([&] {
    const std::string_view piece = text.substr(at, size);
    at += piece.size();
    return piece;
  });
}

// The members go between two commas already in place, so they must not be empty nor bring a comma
// at either end.
std::string state_with(std::string_view members) {
  return R"({"version":1,"library":"",)" + std::string(members) + R"(,"last_ok":0,"index_gen":0,"peer_seen":{}})";
}

// In this raw string the \t is a JSON escape of two characters. The expected "c\tx" below is an
// ordinary literal with a real TAB, so the cases also check that the escape is decoded.
constexpr std::string_view kGroup = R"({"contrib":"c\tx","base":"b","last_base":"l","base_at":1,"peer_seen":{}})";

TEST(LearnStateReading, GroupsReadAsTheyComeFollowTheRulesOfTheWholeText) {
  const std::string group(kGroup);
  struct Case {
    std::string text;
    std::string read;
  };
  // Expected errors name the fields from the inside out: a bad contrib in a group ends with the
  // field contrib, then the field groups.
  const Case cases[] = {
      {state_with(R"("groups":{"g":)" + group + "}"), "g=c\tx|b|l|1;"},
      {state_with(R"("groups":[])"), "学习状态格式错误: invalid type: sequence, expected a map (field `groups`)"},
      {state_with(R"("groups":{"g":5})"),
       "学习状态格式错误: invalid type: integer, expected struct GroupState (field `groups`)"},
      {state_with(R"("groups":{"g":{"contrib":1,"base":"","last_base":"","base_at":0,"peer_seen":{}}})"),
       "学习状态格式错误: invalid type: integer, expected a string (field `contrib`) (field `groups`)"},
      {state_with(R"("groups":{"g":{"base":"","last_base":"","base_at":0,"peer_seen":{}}})"),
       "学习状态格式错误: missing field `contrib` (field `groups`)"},
      // A repeated group or member: the later one counts, whatever the earlier held.
      {state_with(R"("groups":{"g":5,"g":)" + group + "}"), "g=c\tx|b|l|1;"},
      {state_with(R"("groups":{"g":)" + group + R"(,"g":5})"),
       "学习状态格式错误: invalid type: integer, expected struct GroupState (field `groups`)"},
      {state_with(R"("groups":{"g":)" + group + R"(},"groups":5)"),
       "学习状态格式错误: invalid type: integer, expected a map (field `groups`)"},
      {state_with(R"("groups":5,"groups":{"g":)" + group + "}"), "g=c\tx|b|l|1;"},
      {state_with(
           R"("groups":{"g":{"contrib":"a","contrib":"b","base":"","last_base":"","base_at":0,"peer_seen":{},"x":1}})"),
       "g=b|||0;"},
      // The first group in name order that fails is the one told; a member before the groups
      // that fails is told first.
      {state_with(R"("groups":{"b":5,"a":{"contrib":1}})"),
       "学习状态格式错误: invalid type: integer, expected a string (field `contrib`) (field `groups`)"},
      {R"({"version":1,"library":5,"groups":{"g":5},"last_ok":0,"index_gen":0,"peer_seen":{}})",
       "学习状态格式错误: invalid type: integer, expected a string (field `library`)"},
      // Groups before the version are read as the version says.
      {R"({"groups":{"g":5},"version":2})", "学习状态版本不支持: Some(2)"},
      {R"({"groups":{"g":5},"version":1,"library":"","last_ok":0,"index_gen":0,"peer_seen":{}} x)",
       "学习状态解析失败: syntax error at line 1 column 85"},
      // A pending rewrite's groups are read as the state's.
      {state_with(R"("groups":{},"pending":{"token":"t","groups":{"g":)" + group + "}}"), " pending t:1"},
      {state_with(R"("groups":{},"pending":{"token":"t","groups":{"g":{"contrib":""}}})"),
       "学习状态格式错误: missing field `base` (field `groups`) (field `pending`)"},
      {state_with(R"("groups":{},"pending":{"token":5,"groups":{"g":5}})"),
       "学习状态格式错误: invalid type: integer, expected a string (field `token`) (field `pending`)"},
      {state_with(R"("groups":{},"pending":[])"),
       "学习状态格式错误: invalid type: sequence, expected struct Pending (field `pending`)"},
      {state_with(R"("groups":{},"pending":{"token":"t","groups":{}},"pending":null)"), ""},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(summary(learn_state_from_text(test.text)), test.read) << test.text;
    // Pieces of one byte split every key, number and escape longer than a byte; pieces of five put
    // the cuts elsewhere.
    for (std::size_t size : {1, 5}) EXPECT_EQ(summary(read_in_pieces(test.text, size)), test.read) << test.text;
  }
}

TEST(LearnStateReading, LargeTextsReadInPiecesAreHeldAsTheyWereSaved) {
  LearnState state;
  state.library = "lib";
  std::string contrib;
  // The lines come to 457780 bytes, over a hundred pieces of 4096, and a piece may end inside the
  // three-byte character.
  for (int i = 0; i < 20000; ++i) contrib += "+\tk" + std::to_string(i) + "\t字\t" + std::to_string(i) + ":pc\t1\n";
  // Cut just after a line end, so this text starts with a whole line and differs from contrib.
  const std::string later = contrib.substr(contrib.find('\n', 1000) + 1);
  state.groups["pinyin/freq"] = GroupState{contrib, later, later + later, 5, {{"pc-2", 3}}};
  // Empty texts beside a large one: both must come back as they were in the pending groups too.
  state.pending = Pending{"0123456789abcdef", {{"pinyin/freq", GroupState{"", contrib, "", 6, {}}}}};
  const std::string text = learn_state_to_text(state);
  auto read = read_in_pieces(text, 4096);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, state);
  // The state holds its texts without room to spare, whatever the parser grew them in.
  const GroupState& group = read->groups.at("pinyin/freq");
  // Only the state's own group is measured. The limit leaves no room for an empty string, so the
  // texts checked here must be large.
  for (const std::string* held : {&group.contrib, &group.base, &group.last_base}) {
    // For contrib the capacity must stay below 457780 + 28611 = 486391.
    EXPECT_LT(held->capacity(), held->size() + held->size() / 16);
  }
}

}  // namespace
}  // namespace drel::sync
