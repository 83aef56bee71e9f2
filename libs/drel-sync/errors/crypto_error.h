#pragma once
// Failures of keys, sealed objects and the store format. An error never carries the
// bytes that failed to open; `Format` names the object kind and the reader's message.
#include <expected>
#include <string>

namespace drel::sync {

struct CryptoError {
  enum class Kind { WrongKey, UnsupportedFormat, Corrupt, Format, NewerVersion };

  Kind kind = Kind::Corrupt;
  std::string text;  // Format only

  static CryptoError wrong_key() { return {Kind::WrongKey, {}}; }
  static CryptoError unsupported_format() { return {Kind::UnsupportedFormat, {}}; }
  static CryptoError corrupt() { return {Kind::Corrupt, {}}; }
  static CryptoError format(std::string t) { return {Kind::Format, std::move(t)}; }
  static CryptoError newer_version() { return {Kind::NewerVersion, {}}; }

  bool operator==(const CryptoError&) const = default;
};

template <class T>
using CryptoResult = std::expected<T, CryptoError>;

// The error's own display, written into logs and into other errors' texts.
std::string log_text(const CryptoError& error);
// The sentence shown to the user in the status and in command replies.
std::string user_text(const CryptoError& error);

}  // namespace drel::sync
