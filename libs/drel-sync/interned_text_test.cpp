#include "drel-sync/interned_text.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

// It compares and orders exactly as its text, against another or against a text.
TEST(InternedTextTest, ComparesAndOrdersAsItsText) {
  const std::vector<std::string> texts = {"", "a", "pc-a", "pc-b", "pc-a-portable", "desktop-portable-2", "\xff"};
  for (const std::string& a : texts) {
    for (const std::string& b : texts) {
      const InternedText ia(a);
      const InternedText ib(b);
      EXPECT_EQ(ia == ib, a == b) << a << " / " << b;
      EXPECT_EQ(ia <=> ib, a <=> b) << a << " / " << b;
      EXPECT_EQ(ia == b, a == b);
      EXPECT_EQ(ia <=> b, a <=> b);
      EXPECT_EQ(ia == std::string_view(b), a == b);
      EXPECT_EQ(ia == b.c_str(), a == b);
      EXPECT_EQ(ia <=> b.c_str(), a <=> b);
    }
  }
  EXPECT_TRUE(InternedText().empty());
  EXPECT_EQ(InternedText(), InternedText(""));
}

// Each text is held once however many records name it, from any thread.
TEST(InternedTextTest, EqualTextsShareOneCopy) {
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] {
      const std::string text = "laptop-" + std::string("portable");  // a text of its own each time
      for (int n = 0; n < 1000; ++n) seen[i] = &InternedText(text).str();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(std::ranges::all_of(seen, [&](const std::string* p) { return p == seen.front(); }));
  EXPECT_EQ(*seen.front(), "laptop-portable");
}

// Asking holds nothing: only a text made into an InternedText is held.
TEST(InternedTextTest, AskingWhetherATextIsHeldHoldsNothing) {
  const std::string text = "asked-before-it-is-made";
  EXPECT_FALSE(InternedText::is_held(text));
  EXPECT_FALSE(InternedText::is_held(text));
  const InternedText made(text);
  EXPECT_TRUE(InternedText::is_held(text));
  EXPECT_TRUE(InternedText::is_held(""));
}

}  // namespace
}  // namespace drel::sync
