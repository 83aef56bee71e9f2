/*
 * Turns hash texts and contents into a tagged 32-byte value and back. The kind says how the bytes
 * are read: as a digest, as the address of a heap string the hash owns, or not at all when empty.
 * Values enter through from_text or of, and leave through text and append_text. Copying, moving
 * and release keep one owner for each string, while comparison and hashing look at the kind before
 * they touch the bytes.
 */
#include "drel-sync/content_hash.h"

#include <cstring>
#include <ostream>

#include "drel-utils/sha256.h"

namespace drel::sync {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

// Gives -1 for upper-case digits too: text() writes lower case only, so an upper-case digest held
// as bytes would not come back as it was read.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The digest a text of 64 lower-case hex digits spells; false for any other text.
bool parse_digest(std::string_view text, ContentDigest& out) {
  if (text.size() != 2 * out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    // A bad digit late in the text leaves `out` partly written; from_text can ignore that because
    // keep_text clears the bytes first.
    if (high < 0 || low < 0) return false;
    // For "a7", high is 10 and low is 7, and 10 << 4 | 7 gives 167, which is 0xa7.
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

}  // namespace

ContentHash ContentHash::from_text(std::string_view text) {
  ContentHash hash;
  if (text.empty()) return hash;
  if (parse_digest(text, hash.bytes_)) {
    hash.kind_ = Kind::Digest;
    return hash;
  }
  hash.keep_text(new std::string(text));
  return hash;
}

ContentHash::ContentHash(const ContentDigest& digest) : bytes_(digest), kind_(Kind::Digest) {}

ContentHash::ContentHash(const ContentHash& other) : bytes_(other.bytes_), kind_(other.kind_) {
  // The copied bytes still hold the other hash's address, so a string of its own replaces it;
  // sharing the address would delete one string twice.
  if (kind_ == Kind::Text) keep_text(new std::string(other.other_text()));
}

ContentHash::ContentHash(ContentHash&& other) noexcept : bytes_(other.bytes_), kind_(other.kind_) {
  // Emptying the source hands the string over. Its bytes keep the old address, but an Empty kind
  // is neither read through nor freed.
  other.kind_ = Kind::Empty;
}

ContentHash& ContentHash::operator=(const ContentHash& other) {
  // The copy is complete before the old value is released, so a failed allocation leaves this hash
  // unchanged.
  if (this != &other) *this = ContentHash(other);
  return *this;
}

ContentHash& ContentHash::operator=(ContentHash&& other) noexcept {
  // Without this test, a hash moved onto itself would free its own string and end up empty.
  if (this == &other) return *this;
  release();
  bytes_ = other.bytes_;
  kind_ = other.kind_;
  other.kind_ = Kind::Empty;
  return *this;
}

ContentHash::~ContentHash() { release(); }

void ContentHash::release() {
  if (kind_ == Kind::Text) delete &other_text();
  kind_ = Kind::Empty;
}

// The address is copied in and out as bytes: the hash keeps the digest's size and alignment.
static_assert(sizeof(const std::string*) == sizeof(std::uintptr_t));

// Takes ownership of `own` and frees nothing held before. Its callers allow that: from_text starts
// with an empty hash, and the copy constructor holds only the other hash's address.
void ContentHash::keep_text(const std::string* own) {
  bytes_ = {};
  std::memcpy(bytes_.data(), static_cast<const void*>(&own), sizeof(std::uintptr_t));
  kind_ = Kind::Text;
}

// Valid only for the Text kind; with another kind the bytes are no address.
const std::string& ContentHash::other_text() const {
  const std::string* own = nullptr;
  std::memcpy(static_cast<void*>(&own), bytes_.data(), sizeof(std::uintptr_t));
  return *own;
}

ContentHash ContentHash::of(utils::ByteView content) { return ContentHash(utils::sha256(content)); }

std::string ContentHash::text() const {
  std::string out;
  append_text(out);
  return out;
}

void ContentHash::append_text(std::string& out) const {
  switch (kind_) {
    case Kind::Empty: return;
    case Kind::Text: out += other_text(); return;
    case Kind::Digest:
      out.reserve(out.size() + 2 * bytes_.size());
      for (std::uint8_t byte : bytes_) {
        out += kHexDigits[byte >> 4];
        out += kHexDigits[byte & 0x0f];
      }
      return;
  }
}

bool operator==(const ContentHash& a, const ContentHash& b) {
  // Each text has just one kind, since from_text turns 64 lower-case hex digits into a digest, so
  // different kinds mean different texts.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case ContentHash::Kind::Empty: return true;
    case ContentHash::Kind::Digest: return a.bytes_ == b.bytes_;
    case ContentHash::Kind::Text: return a.other_text() == b.other_text();
  }
  return false;
}

std::strong_ordering operator<=>(const ContentHash& a, const ContentHash& b) {
  using Kind = ContentHash::Kind;
  // Lower-case hex digits sort as the values they spell, so two digests order as their texts.
  if (a.kind_ == Kind::Digest && b.kind_ == Kind::Digest) return a.bytes_ <=> b.bytes_;
  // Empty sorts first, as the empty text does: false <=> true is less, and two empty hashes are
  // equal.
  if (a.kind_ == Kind::Empty || b.kind_ == Kind::Empty) return !a.empty() <=> !b.empty();
  return a.text() <=> b.text();
}

std::size_t ContentHash::hash_code() const {
  switch (kind_) {
    case Kind::Empty: return 0;
    case Kind::Text: return std::hash<std::string>{}(other_text());
    case Kind::Digest: {
      // A digest's bytes are already evenly spread.
      std::size_t code = 0;
      std::memcpy(&code, bytes_.data(), sizeof code);
      return code;
    }
  }
  return 0;
}

void PrintTo(const ContentHash& hash, std::ostream* out) { *out << '"' << hash.text() << '"'; }

}  // namespace drel::sync
