#pragma once
// Texts of the format-level gate: a library raised by a newer version can no longer be
// read, or can only be received from, by this one.
#include <string_view>

namespace drel::sync {

inline constexpr std::string_view kNewerReadLevelText =
    "远端同步库已被新版本升级，请把岚墨输入法更新到最新版本后继续同步";
inline constexpr std::string_view kNewerWriteLevelText =
    "只能接收其他设备的改动；把岚墨输入法更新到最新版本后才能上传本机改动";

}  // namespace drel::sync
