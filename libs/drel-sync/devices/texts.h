#pragma once
// Texts of device records and device folders.
#include <string_view>

namespace drel::sync::device_text {

inline constexpr std::string_view kBadDeviceId = "非法设备号: {}";
inline constexpr std::string_view kNoDeviceInfo = "该设备没有设备信息";
inline constexpr std::string_view kDeviceInfoFormat = "设备信息: {}";
inline constexpr std::string_view kOutOfRangeKey = "列举 {} 返回了范围外的键 {}，已跳过";

}  // namespace drel::sync::device_text
