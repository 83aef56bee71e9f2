#pragma once
// Texts of reading a sync key: the pasted key text, and the key stored as base64.
#include <string_view>

namespace drel::sync::crypto_text {

inline constexpr std::string_view kKeyTextLength = "同步密钥长度不对";
inline constexpr std::string_view kKeyTextCharacters = "同步密钥含非法字符";
inline constexpr std::string_view kKeyNotBase64 = "密钥不是合法 base64";
inline constexpr std::string_view kKeyLength = "密钥长度不对";

}  // namespace drel::sync::crypto_text
