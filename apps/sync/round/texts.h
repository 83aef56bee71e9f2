#pragma once
// Log texts of the round on its own thread, filled with fmt.
#include <string_view>

namespace drel::sync_service::round_text {

inline constexpr std::string_view kLearningWarning = "学习数据: {}";
inline constexpr std::string_view kRemovedDeviceQueryFailed = "查询已移除设备失败: {}";
inline constexpr std::string_view kRetiredIdInUse = "旧设备号 {} 已被别处继续使用，不删除";
inline constexpr std::string_view kRetiredIdDeleted = "已删除旧设备号 {}";
inline constexpr std::string_view kRetiredIdDeleteFailed = "删除旧设备号 {} 失败: {}";

}  // namespace drel::sync_service::round_text
