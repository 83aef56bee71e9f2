/*
 * Makes and checks device ids. default_device_id turns the device's name into a slug, falls back
 * to a random code when nothing usable is left, and adds a suffix for a portable install.
 * numbered_device_id derives further ids from a base. Dashes are trimmed after each cut so that
 * none doubles up before a suffix.
 */
#include "drel-sync/ids.h"

#include <array>

namespace drel::sync {
namespace {

constexpr std::string_view kCodeAlphabet = "23456789abcdefghjkmnpqrstuvwxyz";
constexpr std::size_t kCodeLength = 4;
constexpr std::size_t kMaxSlugLength = 16;
constexpr std::size_t kPortableBaseLength = 15;
constexpr std::string_view kPortableSuffix = "-portable";

bool is_id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

void trim_dashes_at_end(std::string& s) {
  while (!s.empty() && s.back() == '-') s.pop_back();
}

}  // namespace

bool is_valid_device_id(std::string_view id) {
  // The empty test comes first because front() and back() need a character.
  if (id.empty() || id.size() > kMaxDeviceIdLength || id.front() == '-' || id.back() == '-') return false;
  for (char c : id)
    if (!is_id_char(c)) return false;
  return true;
}

std::optional<std::string> device_slug(std::string_view name) {
  std::string slug;
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    // A non-ASCII character counts once, whatever its UTF-8 length.
    std::size_t length = 1;
    if (c >= 0x80) {
      while (i + length < name.size() && (static_cast<unsigned char>(name[i + length]) & 0xC0) == 0x80) ++length;
    }
    char out = '-';
    if (c >= 'A' && c <= 'Z')
      out = static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out = static_cast<char>(c);
    // A run of other characters gives a single dash: "My PC!" becomes "my-pc-", and the trimming
    // below leaves "my-pc".
    if (out != '-' || slug.empty() || slug.back() != '-') slug.push_back(out);
    i += length;
  }
  std::size_t first = slug.find_first_not_of('-');
  if (first == std::string::npos) return std::nullopt;
  slug.erase(0, first);
  trim_dashes_at_end(slug);
  if (slug.size() > kMaxSlugLength) {
    // A dash right after the limit means the cut falls at the end of a word. Otherwise the cut
    // goes back to the last dash, so "living-room-desktop" becomes "living-room"; a single long
    // word is cut at 16.
    if (slug[kMaxSlugLength] == '-') {
      slug.resize(kMaxSlugLength);
    } else {
      std::size_t last_dash = slug.rfind('-', kMaxSlugLength - 1);
      slug.resize(last_dash == std::string::npos ? kMaxSlugLength : last_dash);
    }
    trim_dashes_at_end(slug);
  }
  if (slug.empty()) return std::nullopt;
  return slug;
}

std::string random_code(platform::Random& random) {
  std::array<std::uint8_t, kCodeLength> bytes{};
  random.fill(bytes);
  std::string code;
  // The remainder keeps the index inside the 31 characters: byte 40 gives index 9, which is 'b'.
  for (std::uint8_t b : bytes) code.push_back(kCodeAlphabet[b % kCodeAlphabet.size()]);
  return code;
}

std::string default_device_id(std::string_view name, bool portable, platform::Random& random) {
  std::string base = device_slug(name).value_or(std::string{});
  if (base.empty()) base = random_code(random);
  if (!portable) return base;
  if (base.size() > kPortableBaseLength) base.resize(kPortableBaseLength);
  trim_dashes_at_end(base);
  return base + std::string(kPortableSuffix);
}

std::string numbered_device_id(std::string_view base, std::uint64_t number) {
  if (number < 2) return std::string(base);
  const std::string suffix = "-" + std::to_string(number);
  // The base is shortened so the number stays whole. The comparison keeps the unsigned subtraction
  // from wrapping when the suffix alone reaches the limit.
  std::string id(base.substr(0, kMaxDeviceIdLength > suffix.size() ? kMaxDeviceIdLength - suffix.size() : 0));
  trim_dashes_at_end(id);
  return id + suffix;
}

}  // namespace drel::sync
