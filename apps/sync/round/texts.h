#pragma once
// Log texts of the round on its own thread, filled with fmt.
#include <string_view>

namespace drel::sync_service::round_text {

inline constexpr std::string_view kLearningWarning = "学习数据: {}";
inline constexpr std::string_view kRemovedDeviceQueryFailed = "查询已移除设备失败: {}";
inline constexpr std::string_view kRetiredIdInUse = "旧设备号 {} 已被别处继续使用，不删除";
inline constexpr std::string_view kRetiredIdDeleted = "已删除旧设备号 {}";
inline constexpr std::string_view kRetiredIdDeleteFailed = "删除旧设备号 {} 失败: {}";

// The mass-deletion halt: the counts of files to delete and of synced files, then the pause.
inline constexpr std::string_view kMassDeleteHalt = "本机有 {}/{} 个文件看似被删除，{}。确认无误请点「继续同步」";
inline constexpr std::string_view kMassDeletePaused = "为防误删已暂停";

}  // namespace drel::sync_service::round_text
