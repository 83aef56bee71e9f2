#pragma once
// A file version's content hash as the engine holds it: the 32 bytes of the SHA-256 digest in
// place of its 64 hex digits, so a large folder's maps hold no text and make no allocation per
// hash. The text appears only where hashes are read or written (manifests, the state file,
// blob names, logs). A text that is not 64 lower-case hex digits (the empty one of a deletion,
// or whatever another device wrote) is kept as it came, so it writes back unchanged; every
// hash compares and orders as its text does.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "drel-utils/bytes.h"

namespace drel::sync {

using ContentDigest = std::array<std::uint8_t, 32>;

class ContentHash {
 public:
  // The empty text.
  ContentHash() = default;
  explicit ContentHash(const ContentDigest& digest);
  ContentHash(const ContentHash& other);
  ContentHash(ContentHash&& other) noexcept;
  ContentHash& operator=(const ContentHash& other);
  ContentHash& operator=(ContentHash&& other) noexcept;
  ~ContentHash();

  // The hash a text spells, as read from a manifest, the state file or a learning object: 64
  // lower-case hex digits are held as their digest, any other text is kept as it came. Never
  // implicit, so a comparison with a text shows where the text is read.
  static ContentHash from_text(std::string_view text);
  // The content hash of `content`.
  static ContentHash of(utils::ByteView content);

  bool empty() const { return kind_ == Kind::Empty; }
  // The digest, when the text is one (64 lower-case hex digits).
  const ContentDigest* digest() const { return kind_ == Kind::Digest ? &bytes_ : nullptr; }
  std::string text() const;
  void append_text(std::string& out) const;

  friend bool operator==(const ContentHash& a, const ContentHash& b);
  friend std::strong_ordering operator<=>(const ContentHash& a, const ContentHash& b);
  std::size_t hash_code() const;

 private:
  enum class Kind : std::uint8_t { Empty, Digest, Text };
  // A Text kind keeps the address of its own std::string in the first bytes.
  void keep_text(const std::string* own);
  const std::string& other_text() const;
  void release();

  ContentDigest bytes_{};
  Kind kind_ = Kind::Empty;
};

// gtest and logs show the text.
void PrintTo(const ContentHash& hash, std::ostream* out);

}  // namespace drel::sync

template <>
struct std::hash<drel::sync::ContentHash> {
  std::size_t operator()(const drel::sync::ContentHash& hash) const noexcept { return hash.hash_code(); }
};
