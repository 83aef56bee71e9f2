/*
 * Turns a redirect into one of four outcomes and picks the target out of a raw HTTP request. The
 * parser cuts the text down to its query, form-decodes the pairs into optional slots and then
 * decides in a fixed order: is it a callback at all, does the state match, did the server refuse,
 * and last the code. Buffers that may have held the code or the state are wiped on the way.
 */
#include "drel-sync/net/login/callback_target.h"

#include <sodium/utils.h>

#include <optional>

#include "drel-platform/secret_buffer.h"
#include "drel-sync/net/login/login_failure.h"
#include "drel-sync/net/login/texts.h"
#include "drel-utils/text.h"

namespace drel::sync {
namespace {

// Gives -1 for anything but a hex digit; form_decode tests for that before it combines two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space, "%" with two hex digits is that byte; anything else,
// a lone "%" included, stays as it is. Invalid UTF-8 is replaced.
std::string form_decode(std::string_view text) {
  std::string bytes;
  // Decoding never lengthens the text, so the buffer does not regrow and leave an unwiped copy
  // behind.
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      // For "%2B" this is 2 * 16 + 11 = 43, the "+" sign.
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  std::string decoded = utils::to_valid_utf8(bytes);
  platform::wipe(bytes);
  return decoded;
}

// Empty optionals mean that a name was absent, which differs from an empty value: "error=" still
// counts as a refusal.
struct CallbackParams {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
  ~CallbackParams() {
    if (code) platform::wipe(*code);
    if (state) platform::wipe(*state);
  }
};

// The state guards the login against forged callbacks: compared in constant time, so the time
// of a refusal tells nothing of how much of a guess was right.
bool same_state(std::string_view got, std::string_view expected) {
  // sodium_memcmp reads the same number of bytes from both sides, so the sizes must agree first.
  return got.size() == expected.size() && sodium_memcmp(got.data(), expected.data(), got.size()) == 0;
}

void keep(std::optional<std::string>& slot, std::string value) {
  // A repeated name replaces the earlier value, which is wiped first because it may be a code or
  // state.
  if (slot) platform::wipe(*slot);
  slot = std::move(value);
}

}  // namespace

CallbackCode::~CallbackCode() { platform::wipe(code); }

// The result points into the request, so it is valid only as long as the caller's buffer.
std::optional<std::string_view> get_request_target(std::string_view request) {
  if (!utils::is_valid_utf8(request)) return std::nullopt;
  std::string_view line = request.substr(0, request.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  constexpr std::string_view kSpace = " \t\r\v\f";
  std::string_view words[2];
  std::size_t count = 0;
  while (count < 2) {
    const auto start = line.find_first_not_of(kSpace);
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const auto end = line.find_first_of(kSpace);
    words[count++] = line.substr(0, end);
    line = end == std::string_view::npos ? std::string_view() : line.substr(end);
  }
  if (count < 2 || words[0] != "GET") return std::nullopt;
  return words[1];
}

LoginError state_mismatch_error() { return login_failure(login_text::kStateMismatch); }

CallbackOutcome parse_callback_target(std::string_view target, std::string_view expected_state) {
  // The fragment goes first, so that a "?" behind "#" cannot start a query.
  std::string_view text = target.substr(0, target.find('#'));
  if (const auto question = text.find('?'); question != std::string_view::npos) text.remove_prefix(question + 1);

  CallbackParams params;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    const auto equals = piece.find('=');
    const std::string name = form_decode(piece.substr(0, equals));
    // Splits at the first "=" only: "code=a=b" gives "a=b", and a bare "state" gives an empty
    // value.
    std::string value = equals == std::string_view::npos ? std::string() : form_decode(piece.substr(equals + 1));
    if (name == "code") {
      keep(params.code, std::move(value));
    } else if (name == "state") {
      keep(params.state, std::move(value));
    } else if (name == "error") {
      keep(params.error, std::move(value));
    } else if (name == "error_description") {
      keep(params.error_description, std::move(value));
    } else {
      platform::wipe(value);
    }
  }

  if (!params.error && (!params.code || params.code->empty())) return NotCallback{};
  // Comes before the error is looked at, so a refusal without the right state cannot end the
  // login.
  if (!params.state || !same_state(*params.state, expected_state)) return StateMismatch{};
  if (params.error) return CallbackDenied{map_login_error(*params.error, params.error_description)};
  return CallbackCode(std::move(*params.code));
}

}  // namespace drel::sync
