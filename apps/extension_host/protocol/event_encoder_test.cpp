// The direct encoding of events must give the general encoder's members byte for byte.
// DREL_EVENT_ENCODER_SEEDS=N runs N seeds of the randomised comparison instead of the default.
#include "extension_host/protocol/event_encoder.h"

#include <cstdlib>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace drel::ext_host {
namespace {

// At 20 digits this is the longest number a member can hold, and it doesn't fit a signed 64-bit
// integer.
constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr auto kI32Min = std::numeric_limits<std::int32_t>::min();

// Compares the text and both insert offsets first, then whole frames. encode_msg_frame joins its
// members through frame_of_members too, so a frame can differ only through the members, never
// through the joining. The three pairs cover seq alone, dropped alone and both together, as a 0
// leaves its member out.
void expect_same_members(const Msg& msg) {
  auto direct = encode_event_members(msg);
  auto general = encode_msg_members(msg);
  EXPECT_EQ(direct.text, general.text) << encode_msg_body({msg});
  EXPECT_EQ(direct.dropped_at, general.dropped_at) << direct.text;
  EXPECT_EQ(direct.seq_at, general.seq_at) << direct.text;
  // The envelope's members fall between the event's own, each with its commas.
  for (auto [seq, dropped] : {std::pair<std::uint64_t, std::uint64_t>{5, 0}, {0, 9}, {5, 9}}) {
    EXPECT_EQ(frame_of_members(direct, seq, dropped), encode_msg_frame({msg, seq, dropped}));
  }
}

TEST(EventEncoder, GivesTheGeneralEncodersMembers) {
  // Chosen for the branches of the writers: key, mods and rect both given and left out, an empty
  // items list, texts that need escapes, and numbers at the ends of their ranges. Welcome, Pong
  // and Config are no events and check the hand-over to the general encoder.
  const Msg table[] = {
      KeyEvent{1, 7, "notepad.exe", "a", {"shift", "ctrl"}, "letter", true, false},
      KeyEvent{0, 0, "", std::nullopt, {}, "", false, true},
      KeyEvent{kU64Max, kU64Max, "a\"b\\c", "\n", {"\x01", "\x7f", ""}, "\t\b\f\r\x1f", false, false},
      ModeEvent{2, true, false, ""},
      ModeEvent{2, false, true, "全拼"},
      CompositionEvent{3, 1, "终端", "nihao"},
      CandidatesEvent{4, 0, "", 0, 0, {}},
      CandidatesEvent{4, 9, "app", 4294967295U, 3, {"你好", "😀", "a b"}},
      CommitEvent{5, 0, "", "", "", std::nullopt},
      CommitEvent{5, 2, "x", "提交", "pinyin", {{kI32Min, -1, 0, 2147483647}}},
      // Ill-formed UTF-8 cannot come from a decoded frame, but the writer must not differ on it.
      CommitEvent{5, 2, "\xC3", "\xED\xA0\x80", "\xFF", std::nullopt},
      PresenceEvent{6, 3, true},
      LifecycleEvent{7, "stopping"},
      Welcome{1, {"key.class"}, "9.9"},
      Pong{},
      Config{{ExtensionGrant{"a", {"mode"}, {{"k", utils::json::Value(1.5)}}}}},
  };
  for (const Msg& msg : table) expect_same_members(msg);
}

int seed_count() {
  const char* count = std::getenv("DREL_EVENT_ENCODER_SEEDS");
  return count != nullptr ? std::atoi(count) : 5000;
}

// Joins 0 to 5 pieces without regard to character borders. "\xC3" followed by "\x80" happens to
// form a valid two-byte character, while either one alone is ill-formed, so both cases come up.
std::string random_text(std::mt19937& random) {
  static const std::string kPieces[] = {"a",    "Z",  " ", "\"",   "\\",   "\n", "\x01",
                                        "\x7f", "你", "😀", "\xC3", "\x80", "/"};
  std::string out;
  for (auto n = random() % 6; n > 0; --n) out += kPieces[random() % std::size(kPieces)];
  return out;
}

TEST(EventEncoder, GivesTheGeneralEncodersMembersForRandomEvents) {
  // Each seed gets a fresh generator, so a failing message can be built again from its seed alone;
  // the loop ends at the first seed that fails.
  for (int seed = 0; seed < seed_count() && !HasFailure(); ++seed) {
    std::mt19937 random(static_cast<unsigned>(seed));
    auto text = [&] { return random_text(random); };
    // Gives 0 to 2 texts, so the empty list, which mods leaves out and items writes, is frequent.
    auto texts = [&] {
      std::vector<std::string> out(random() % 3);
      for (auto& t : out) t = text();
      return out;
    };
    // The random shift of 0 to 63 spreads the values over all lengths. Without it nearly every
    // number would have 19 or 20 digits; a shift of 63 leaves just 0 or 1.
    auto u64 = [&] { return (std::uint64_t{random()} << 32 | random()) >> (random() % 64); };
    auto i32 = [&] { return static_cast<std::int32_t>(random()); };
    // One case for each of the seven event kinds, with lifecycle as the default.
    switch (random() % 7) {
      case 0:
        expect_same_members(KeyEvent{u64(), u64(), text(), random() % 2 ? std::optional(text()) : std::nullopt, texts(),
                                     text(), random() % 2 == 0, random() % 2 == 0});
        break;
      case 1: expect_same_members(ModeEvent{u64(), random() % 2 == 0, random() % 2 == 0, text()}); break;
      case 2: expect_same_members(CompositionEvent{u64(), u64(), text(), text()}); break;
      case 3:
        expect_same_members(CandidatesEvent{u64(), u64(), text(), static_cast<std::uint32_t>(random()),
                                            static_cast<std::uint32_t>(random()), texts()});
        break;
      case 4:
        expect_same_members(
            CommitEvent{u64(), u64(), text(), text(), text(),
                        random() % 2 ? std::optional(std::array{i32(), i32(), i32(), i32()}) : std::nullopt});
        break;
      case 5: expect_same_members(PresenceEvent{u64(), static_cast<std::uint32_t>(random()), random() % 2 == 0}); break;
      default: expect_same_members(LifecycleEvent{u64(), text()}); break;
    }
  }
}

}  // namespace
}  // namespace drel::ext_host
