#pragma once
// Log texts of starting and finishing rounds on the main thread, filled with fmt.
#include <string_view>

namespace drel::sync_service::schedule_text {

inline constexpr std::string_view kRoundFailed = "同步失败: {}";
inline constexpr std::string_view kRoundSkipped = "处于退避等待期，本轮跳过";
// A round the user stopped (sync turned off, the configuration cleared, another round asked for).
inline constexpr std::string_view kRoundStopped = "同步已取消";
inline constexpr std::string_view kWarning = "警告: {}";
inline constexpr std::string_view kRoundDone = "同步完成：上传 {}，下载 {}，合并 {}，冲突 {}";
inline constexpr std::string_view kNeedsUpdate = "需要更新程序: {}";
inline constexpr std::string_view kRetryLater = "本轮放弃，稍后重试: {}";
inline constexpr std::string_view kLearningFailed = "学习数据同步失败（{} 秒后重试）: {}";
inline constexpr std::string_view kFormatCheckFailed = "检查远端格式级别失败: {}";
inline constexpr std::string_view kFormatRaised = "远端同步库已升级到格式级别 {}";
inline constexpr std::string_view kFormatHeldBack = "暂不升级远端格式：这些设备版本较旧或未知 {}";
inline constexpr std::string_view kFormatRefused = "暂不升级远端格式：{}";
inline constexpr std::string_view kNoRoundThread = "无法启动同步线程: {}";

}  // namespace drel::sync_service::schedule_text
