#pragma once
// Texts of reading the store's own records: manifests and lane indexes. They end up in the
// text of a format error, which the round logs and shows. "{}" marks where a value goes.
#include <string_view>

namespace drel::sync::store_text {

inline constexpr std::string_view kManifestPrefix = "清单: ";
inline constexpr std::string_view kIndexOpenFailedPrefix = "目录解密失败: ";
inline constexpr std::string_view kIndexParseFailedPrefix = "目录解析失败: ";
// The index's own generation, then the generation asked for.
inline constexpr std::string_view kIndexGenerationMismatch = "目录世代 {} 与编号 {} 不符";
inline constexpr std::string_view kNumberOutOfRange = "数值超出范围";
// An entry names a device by a text that is not a device id (it would reach a file name).
inline constexpr std::string_view kBadEntryDevice = "条目的设备号不合法";

}  // namespace drel::sync::store_text
