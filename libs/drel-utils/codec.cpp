#include "drel-utils/codec.h"

#include <sodium.h>

#include <array>
#include <cstdint>

namespace drel::utils {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64UrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Reverse table of an alphabet: the value of each character, or -1.
template <std::size_t N>
constexpr std::array<std::int8_t, 256> reverse_of(const char (&alphabet)[N]) {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i + 1 < N; ++i) table[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kHexValues = reverse_of(kHexDigits);
constexpr auto kBase32Values = reverse_of(kBase32Alphabet);
constexpr auto kBase64Values = reverse_of(kBase64Alphabet);
constexpr auto kBase64UrlValues = reverse_of(kBase64UrlAlphabet);

// Packs `bits`-wide groups MSB first; shared by base32 and base64.
template <int Bits>
std::string encode_groups(ByteView bytes, const char* alphabet) {
  std::string out;
  out.reserve((bytes.size() * 8 + Bits - 1) / Bits);
  std::uint32_t buffer = 0;
  int held = 0;
  for (std::uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    held += 8;
    while (held >= Bits) {
      held -= Bits;
      out.push_back(alphabet[(buffer >> held) & ((1u << Bits) - 1)]);
    }
  }
  if (held > 0) out.push_back(alphabet[(buffer << (Bits - held)) & ((1u << Bits) - 1)]);
  return out;
}

// The inverse of encode_groups: refuses characters outside the table, lengths an encoder
// never produces, and non-zero bits left over after the last whole byte.
template <int Bits>
std::optional<Bytes> decode_groups(std::string_view text, const std::array<std::int8_t, 256>& values) {
  std::size_t leftover_bits = (text.size() * Bits) % 8;
  if (leftover_bits >= static_cast<std::size_t>(Bits)) return std::nullopt;  // a whole spare character
  Bytes out;
  out.reserve(text.size() * Bits / 8);
  std::uint32_t buffer = 0;
  int held = 0;
  // The text may be a key or a link: what was decoded before a refusal is wiped.
  auto refuse = [&out]() -> std::optional<Bytes> {
    if (!out.empty()) sodium_memzero(out.data(), out.size());
    return std::nullopt;
  };
  for (char c : text) {
    std::int8_t v = values[static_cast<std::uint8_t>(c)];
    if (v < 0) return refuse();
    buffer = (buffer << Bits) | static_cast<std::uint32_t>(v);
    held += Bits;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> held));
    }
    buffer &= (1u << held) - 1;
  }
  if (buffer != 0) return refuse();
  return out;
}

}  // namespace

std::string hex_encode(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0F]);
  }
  return out;
}

std::optional<Bytes> hex_decode_lower(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::int8_t hi = kHexValues[static_cast<std::uint8_t>(text[2 * i])];
    std::int8_t lo = kHexValues[static_cast<std::uint8_t>(text[2 * i + 1])];
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

std::string base32_encode(ByteView bytes) { return encode_groups<5>(bytes, kBase32Alphabet); }

std::optional<Bytes> base32_decode(std::string_view text) { return decode_groups<5>(text, kBase32Values); }

std::string base64_encode(ByteView bytes) {
  std::string out = encode_groups<6>(bytes, kBase64Alphabet);
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  text.remove_suffix(pad);
  // With the padding gone the rest must be a canonical unpadded text (a third "=" or a
  // stray one in the middle fails the alphabet).
  return decode_groups<6>(text, kBase64Values);
}

std::string base64url_encode(ByteView bytes) { return encode_groups<6>(bytes, kBase64UrlAlphabet); }

std::optional<Bytes> base64url_decode(std::string_view text) { return decode_groups<6>(text, kBase64UrlValues); }

}  // namespace drel::utils
