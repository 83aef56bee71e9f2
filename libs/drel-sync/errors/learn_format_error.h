#pragma once
// The error of reading learning texts: table files and contributions. Its display always goes
// into another text (a warning of the round, the error of the step that read the file).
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

// The error's own display: "贡献文件版本高于本程序支持", "贡献文件格式错误：{message}" or
// "解压失败".
std::string log_text(const LearnFormatError& error);

}  // namespace drel::sync
