#pragma once
// A dictionary body line's identity: a row's text (white space removed) and trimmed code, or,
// for a line that is not a row (blank, comment, no TAB), the whole line. The two kinds never
// meet, so a comment that reads like a row key stays apart from the row.
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

namespace drel::sync {

struct DictRowKey {
  bool raw = false;
  std::string_view text;
  std::size_t hash = 0;  // of raw and text, computed once: lookups compare it first

  DictRowKey() = default;
  DictRowKey(bool raw_line, std::string_view key_text)
      : raw(raw_line),
        text(key_text),
        hash(std::hash<std::string_view>{}(key_text) ^ static_cast<std::size_t>(raw_line)) {}
  // A key whose hash is already known.
  DictRowKey(bool raw_line, std::string_view key_text, std::size_t known_hash)
      : raw(raw_line), text(key_text), hash(known_hash) {}
  bool operator==(const DictRowKey& other) const {
    return hash == other.hash && raw == other.raw && text == other.text;
  }
};

struct DictRowKeyHash {
  std::size_t operator()(const DictRowKey& key) const noexcept { return key.hash; }
};

// The key of one body line. It points into the line, or, when the row's text or code holds
// white space to remove, into a text appended to `owned` (which must outlive the key).
DictRowKey dict_row_key(std::string_view line, std::deque<std::string>& owned);

// The line without the carriage returns at its end.
std::string_view strip_carriage_returns(std::string_view line);

}  // namespace drel::sync
