#pragma once
// The user texts and log lines of the command handlers, in one place.
#include <string_view>

namespace drel::sync_service::command_text {

// Arguments.
inline constexpr std::string_view kMissingPassword = "缺少参数 password（字符串；null 表示清除）";
inline constexpr std::string_view kMissingDev = "缺少参数 dev";
inline constexpr std::string_view kConfirmReset = "重置远端会清空其中全部同步数据，须明确确认（confirm=true）";
inline constexpr std::string_view kConfirmRemove = "移除设备须明确确认（confirm=true）";

// Rounds.
inline constexpr std::string_view kSyncDisabled = "同步未启用或尚未配置存储后端";
inline constexpr std::string_view kNoCredential = "尚未保存存储凭据";
inline constexpr std::string_view kNoSyncKey = "尚未生成或粘贴同步密钥";
inline constexpr std::string_view kIdentityUnconfirmed = "请先确认本机身份";
inline constexpr std::string_view kNoMassDeletion = "当前没有等待确认的大批量删除";
inline constexpr std::string_view kMassDeleteHaltMark = "为防误删已暂停";
inline constexpr std::string_view kMassDeleteGuardPrefix = "检测到大批量删除";

// Storage and key.
inline constexpr std::string_view kBaseDirMissing = "存储目录不存在";
inline constexpr std::string_view kBaseDirMissingFormat = "{}：{}";
inline constexpr std::string_view kPresetProviderHint =
    "无法创建目录：坚果云可能不允许在根下创建文件夹，请先在坚果云网页端建好同名文件夹后重试（{}）";
inline constexpr std::string_view kOfficialNotOpened = "尚未开通官方同步，请到账号中心查看";
inline constexpr std::string_view kNothingToExport = "本机尚未加入加密同步，没有可导出的同步密钥";

inline constexpr std::string_view kLogBaseDirCreated = "已创建存储目录：{}";
inline constexpr std::string_view kLogAccountFailed = "取账号状态失败: {}";
inline constexpr std::string_view kLogKeyCreated = "已生成同步密钥";
inline constexpr std::string_view kLogRemoteReset = "远端已重置";
inline constexpr std::string_view kLogKeyRollbackFailed = "回滚本机同步密钥失败: {}";
inline constexpr std::string_view kLogLearnStateDeleteFailed = "删除学习数据状态 {} 失败: {}";

// Roster.
inline constexpr std::string_view kNotJoined = "本机尚未加入加密同步";
inline constexpr std::string_view kCannotRemoveSelf = "不能移除本机";
inline constexpr std::string_view kLogRemovedScanFailed = "查询已移除设备失败: {}";
inline constexpr std::string_view kRemovedScanCrashed = "扫描线程异常退出";
inline constexpr std::string_view kLogDeviceRemoved = "已移除设备 {}（{} 个对象）";
inline constexpr std::string_view kLogRosterFailed = "查询设备名册失败: {}";

// Identity.
inline constexpr std::string_view kIdUnavailable = "设备号 {} 不可用";
inline constexpr std::string_view kNoFreeDeviceNumber = "找不到空闲的设备号（{}-n）";
inline constexpr std::string_view kNoFreeGroupNumber = "找不到可用的组号";
inline constexpr std::string_view kLogDeviceNumberTaken = "设备号 {} 已被占用，本机改用 {}";
inline constexpr std::string_view kLogIdentityConfirmed = "已确认本机身份（单机组 {}）";
inline constexpr std::string_view kLearnInitFailed = "初始化学习数据状态失败: {}";

}  // namespace drel::sync_service::command_text
