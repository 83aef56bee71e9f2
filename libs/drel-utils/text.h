#pragma once
// Small text helpers shared by the file readers and the settings code: line-end and
// byte-order-mark normalisation before line parsing, Unicode white space, trimming, and
// UTF-8 checks for names that come from the file system.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drel::utils {

// The result of normalize_text: either a view of the input (nothing had to change) or a new
// text. Keep the input alive while a view is held.
class NormalizedText {
 public:
  explicit NormalizedText(std::string_view view) : view_(view) {}
  explicit NormalizedText(std::string owned) : owned_(std::move(owned)) {}
  std::string_view text() const { return owned_ ? std::string_view(*owned_) : view_; }
  // True when a new text was built (some CR was not part of a CR LF pair).
  bool copied() const { return owned_.has_value(); }

 private:
  std::string_view view_;
  std::optional<std::string> owned_;
};

// Drops a leading UTF-8 byte-order mark (only when the text is longer than 2 bytes) and,
// when some CR is not followed by LF, turns every CR LF and every lone CR into LF. Texts whose
// CRs all precede an LF come back unchanged and uncopied: split_lines reads CR LF as a line end.
NormalizedText normalize_text(std::string_view text);

// Splits at LF; one CR directly before an LF is dropped. A final line without LF is kept; a
// text ending in LF gives no empty last line.
std::vector<std::string_view> split_lines(std::string_view text);

// Unicode White_Space (the code points a text trim removes).
bool is_unicode_whitespace(char32_t c);
// Removes Unicode white space at both ends (of valid UTF-8; a broken sequence stops the trim).
std::string_view trim_unicode_whitespace(std::string_view text);
// Trims white space, then removes every "/" at the end: the canonical form of a storage address.
std::string trim_trailing_slashes(std::string_view text);

bool is_valid_utf8(std::string_view text);
// The length of the well-formed UTF-8 sequence at `at`, or 0 when none starts there.
std::size_t utf8_sequence_size(std::string_view text, std::size_t at);
// Invalid sequences become U+FFFD: the display form of names and paths in messages.
std::string to_valid_utf8(std::string_view text);
// The longest prefix of at most `max_bytes` bytes that does not cut a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// A path as shown in messages: its bytes with invalid UTF-8 replaced.
std::string display_path(const std::filesystem::path& path);

}  // namespace drel::utils
