/*
 * Keeps the templates as inline constants, so sources that include them share one definition of
 * each. The values must be given in the order of the marks, as nothing in a template names them.
 * The round tests compare some finished texts in full, so a change of wording or punctuation here
 * has to be made there too.
 */
#pragma once
// Warning and error texts of the sync round, in one place. "{}" marks where a value goes.
#include <string_view>

namespace drel::sync::round_text {

inline constexpr std::string_view kUrgentCollectFailed = "紧回收 blob 失败: {}";
inline constexpr std::string_view kCollectFailed = "回收 blob 失败: {}";
inline constexpr std::string_view kFileTooLarge = "文件过大未同步：{}";
inline constexpr std::string_view kNameTooLong = "文件名过长未同步：{}";
// Takes the device id, the generation and the cause, as in 设备 pc-a 清单 2 无法读取.
inline constexpr std::string_view kManifestUnreadable = "设备 {} 清单 {} 无法读取: {}";
inline constexpr std::string_view kOwnManifestUnreadable = "本设备清单 {} 无法读取: {}";
inline constexpr std::string_view kBlobMissing = "远端缺少 blob {}";
inline constexpr std::string_view kBlobDamaged = "blob {} 损坏或被调换，已忽略";
inline constexpr std::string_view kForeignPath = "路径不属于本机命名空间: {}";
inline constexpr std::string_view kOldManifestCleanupFailed = "清理旧清单 {} 失败: {}";
inline constexpr std::string_view kBlindUnreadable = "无法读取 {}，其下文件本轮不同步";
// Does not speak of this round, unlike the text for an unreadable folder.
inline constexpr std::string_view kBlindLink = "{} 是链接，其下文件不同步";
inline constexpr std::string_view kHeldFileUnreadable = "读取临时文件 {} 失败: {}";
inline constexpr std::string_view kHeldFileUnwritable = "写入临时文件失败: {}";
inline constexpr std::string_view kApplyRecordFailed = "记录本轮写入进度失败: {}";
inline constexpr std::string_view kDeviceManifestNotListed = "设备 {} 的清单未列出，本轮不回收";

// Usage accounting: log warnings.
inline constexpr std::string_view kUsageOutOfRangeKey = "列举 {} 返回了范围外的键 {}，已跳过";
inline constexpr std::string_view kUsageManifestUnreadable = "有设备清单解不开，等待回收的大小无法确定: {}";

}  // namespace drel::sync::round_text
