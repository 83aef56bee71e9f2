#pragma once
// A short text that many records repeat, such as the device id in every entry of a large
// folder's maps. Each distinct text is held once for the life of the process and a record
// holds a pointer to it, rather than a string of its own (32 bytes, and a heap block past 15
// characters). It reads, compares and orders as its text. Only for texts of few distinct
// values: none is ever freed.
#include <compare>
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace drel::sync {

class InternedText {
 public:
  InternedText();
  // Implicit: a record's member is written as the text it holds.
  InternedText(std::string_view text);  // NOLINT(google-explicit-constructor)
  InternedText(const std::string& text) : InternedText(std::string_view(text)) {}  // NOLINT
  InternedText(const char* text) : InternedText(std::string_view(text)) {}         // NOLINT

  // Whether `text` is held already; holds nothing new. For tests that show what an input
  // refused on its way leaves behind.
  static bool is_held(std::string_view text);
  // How many texts the process holds, for the same tests.
  static std::size_t held_count();

  const std::string& str() const { return *text_; }
  operator const std::string&() const { return *text_; }  // NOLINT(google-explicit-constructor)
  operator std::string_view() const { return *text_; }    // NOLINT(google-explicit-constructor)
  bool empty() const { return text_->empty(); }
  std::size_t size() const { return text_->size(); }
  const char* c_str() const { return text_->c_str(); }

  // One text, one address: equal texts are equal pointers.
  friend bool operator==(const InternedText& a, const InternedText& b) { return a.text_ == b.text_; }
  friend bool operator==(const InternedText& a, std::string_view b) { return *a.text_ == b; }
  friend bool operator==(const InternedText& a, const std::string& b) { return *a.text_ == b; }
  friend bool operator==(const InternedText& a, const char* b) { return *a.text_ == b; }
  friend std::strong_ordering operator<=>(const InternedText& a, const InternedText& b) {
    return *a.text_ <=> *b.text_;
  }
  friend std::strong_ordering operator<=>(const InternedText& a, std::string_view b) { return *a.text_ <=> b; }
  friend std::strong_ordering operator<=>(const InternedText& a, const std::string& b) { return *a.text_ <=> b; }
  friend std::strong_ordering operator<=>(const InternedText& a, const char* b) {
    return std::string_view(*a.text_) <=> std::string_view(b);
  }

 private:
  friend class PendingTexts;
  struct Pending {};
  InternedText(Pending, const std::string* text) : text_(text) {}

  const std::string* text_;
};

// The texts of an input that is not accepted yet (a peer's manifest being read). What it holds
// reads as an InternedText but points here, and is made the process's own (InternedText(
// held.str())) only once the whole input is accepted: a refused input leaves nothing behind.
// Everything it handed out is made the process's own or dropped before the table goes, and
// compares equal to the process's own only after that.
class PendingTexts {
 public:
  InternedText hold(std::string_view text);

 private:
  std::set<std::string, std::less<>> texts_;  // nodes never move
  const std::string* last_ = nullptr;         // entries mostly repeat the one before
};

}  // namespace drel::sync
