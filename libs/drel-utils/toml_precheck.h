#pragma once
// A cheap scan that every TOML text passes before it reaches the TOML library. The library
// recurses once per nesting level (a 50,000-level table header overflows its stack), and it
// has undefined behaviour when it meets some non-ASCII characters outside strings. Both are
// caught here in one linear pass, so the library only ever sees texts it handles soundly.
//
// What the scan refuses is almost never valid TOML that anyone writes: non-ASCII characters
// are only allowed inside strings and comments, and real configuration files nest a few
// levels. The one valid form refused: in a multi-line basic string, a line-ending backslash
// whose continuation starts with one of the characters the reader cannot classify (such as
// "é" or "。"); see reader_cannot_classify in the source.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace drel::utils {

inline constexpr std::size_t kTomlMaxBytes = std::size_t{1024} * 1024;
// Table path components, dotted key parts and array or inline-table levels, added up.
inline constexpr std::size_t kTomlMaxDepth = 128;

// The causes, as the user reads them.
inline constexpr std::string_view kTomlTooLarge = "TOML 文本超过 {} 字节";
inline constexpr std::string_view kTomlTooDeep = "TOML 嵌套超过 {} 层";
inline constexpr std::string_view kTomlNonAscii = "字符串和注释之外不能有非 ASCII 字符";
inline constexpr std::string_view kTomlAfterBackslash = "多行字符串里反斜杠之后（含隔着空白和换行）不能紧接这个字符";

enum class TomlRefusal { TooLarge, TooDeep, NonAsciiOutsideText, CharacterAfterBackslash };

struct TomlPrecheckError {
  TomlRefusal refusal;
  std::size_t line = 1;    // 1-based, of the byte that decided
  std::size_t column = 1;  // 1-based, in characters
  // The user text of the cause, without the position.
  std::string cause() const;
};

std::expected<void, TomlPrecheckError> precheck_toml(std::string_view text);

}  // namespace drel::utils
