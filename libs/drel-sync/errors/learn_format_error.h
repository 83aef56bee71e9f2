#pragma once
// The error of reading learning texts: table files and contributions.
#include <expected>
#include <string>

namespace drel::sync {

struct LearnFormatError {
  enum class Kind { Newer, Format, Inflate };
  Kind kind = Kind::Format;
  std::string message;  // Format only

  static LearnFormatError newer() { return {Kind::Newer, {}}; }
  static LearnFormatError format(std::string m) { return {Kind::Format, std::move(m)}; }
  static LearnFormatError inflate() { return {Kind::Inflate, {}}; }
  bool operator==(const LearnFormatError&) const = default;
};

template <class T>
using LearnResult = std::expected<T, LearnFormatError>;

// "贡献文件版本高于本程序支持", "贡献文件格式错误：{message}" or "解压失败".
std::string learn_format_error_text(const LearnFormatError& error);

}  // namespace drel::sync
