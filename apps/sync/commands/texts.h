/*
 * Holds the wording that command handlers show or log, as compile-time constants, together with
 * the two length limits that the wording quotes. A constant containing {} is a pattern: whoever
 * fills it must supply as many values as it has slots, in the order the sentence reads. The rest
 * are complete sentences or fragments used as they are. Changing the number or order of slots
 * therefore means changing the callers too, while plain rewording does not.
 */
#pragma once
// The user texts and log lines of the command handlers, in one place.
#include <cstddef>
#include <string_view>

namespace drel::sync_service::command_text {

// Arguments.
inline constexpr std::string_view kMissingPassword = "缺少参数 password（字符串；null 表示清除）";
inline constexpr std::string_view kMissingDev = "缺少参数 dev";
// Tells the caller which argument unlocks the command, so the name and value in the parentheses
// have to match what the handler accepts. The same holds for the other texts that quote
// confirm=true.
inline constexpr std::string_view kConfirmReset = "重置远端会清空其中全部同步数据，须明确确认（confirm=true）";
inline constexpr std::string_view kConfirmRemove = "移除设备须明确确认（confirm=true）";

// Rounds.
inline constexpr std::string_view kSyncDisabled = "同步未启用或尚未配置存储后端";
inline constexpr std::string_view kNoCredential = "尚未保存存储凭据";
inline constexpr std::string_view kNoSyncKey = "尚未生成或粘贴同步密钥";
inline constexpr std::string_view kIdentityUnconfirmed = "请先确认本机身份";
inline constexpr std::string_view kNoMassDeletion = "当前没有等待确认的大批量删除";

// Storage and key.
inline constexpr std::string_view kBaseDirMissing = "存储目录不存在";
// Has no words of its own: the first slot takes a finished text and the second the detail after
// the full-width colon. Filled with kBaseDirMissing and "sync" it reads 存储目录不存在：sync.
inline constexpr std::string_view kBaseDirMissingFormat = "{}：{}";
// The advice comes first and the single slot at the end, inside the parentheses, takes the
// underlying detail.
inline constexpr std::string_view kPresetProviderHint =
    "无法创建目录：坚果云可能不允许在根下创建文件夹，请先在坚果云网页端建好同名文件夹后重试（{}）";
inline constexpr std::string_view kOfficialNotOpened = "尚未开通官方同步，请到账号中心查看";
inline constexpr std::string_view kNothingToExport = "本机尚未加入加密同步，没有可导出的同步密钥";

inline constexpr std::string_view kLogBaseDirCreated = "已创建存储目录：{}";
inline constexpr std::string_view kLogAccountFailed = "取账号状态失败: {}";
inline constexpr std::string_view kLogKeyCreated = "已生成同步密钥";
inline constexpr std::string_view kLogRemoteReset = "远端已重置";
inline constexpr std::string_view kLogKeyRollbackFailed = "回滚本机同步密钥失败: {}";
// The first slot names the state and the second gives the failure; both are text, so a swap would
// go unnoticed.
inline constexpr std::string_view kLogLearnStateDeleteFailed = "删除学习数据状态 {} 失败: {}";

// Roster.
inline constexpr std::string_view kNotJoined = "本机尚未加入加密同步";
inline constexpr std::string_view kCannotRemoveSelf = "不能移除本机";
inline constexpr std::string_view kLogRemovedScanFailed = "查询已移除设备失败: {}";
inline constexpr std::string_view kRemovedScanCrashed = "扫描线程异常退出";
// Takes the device first and then a count of objects, the same order as kLogPurged.
inline constexpr std::string_view kLogDeviceRemoved = "已移除设备 {}（{} 个对象）";
inline constexpr std::string_view kLogRosterFailed = "查询设备名册失败: {}";

// Identity.
inline constexpr std::string_view kIdUnavailable = "设备号 {} 不可用";
// The slot is followed by a literal -n, so it takes only the stem: "desk" reads as desk-n.
inline constexpr std::string_view kNoFreeDeviceNumber = "找不到空闲的设备号（{}-n）";
inline constexpr std::string_view kNoFreeGroupNumber = "找不到可用的组号";
// The number that was taken comes first, the one used instead second; swapped, the line would
// still read well but say the opposite.
inline constexpr std::string_view kLogDeviceNumberTaken = "设备号 {} 已被占用，本机改用 {}";
inline constexpr std::string_view kLogIdentityConfirmed = "已确认本机身份（单机组 {}）";
inline constexpr std::string_view kLearnInitFailed = "初始化学习数据状态失败: {}";
inline constexpr std::string_view kMissingId = "缺少参数 id";
inline constexpr std::string_view kMissingDevice = "缺少参数 device";
inline constexpr std::string_view kSameId = "新设备号与当前相同";
inline constexpr std::string_view kCannotPurgeSelf = "不能清除本机的学习数据";
// States an order between two commands: a device has to leave the roster before its learning data
// can be purged.
inline constexpr std::string_view kStillInRoster = "设备 {} 仍在名册里，须先移除";
inline constexpr std::string_view kCannotClaimSelf = "不能认领本机";
inline constexpr std::string_view kOtherKind = "{} 与本机不是同一类设备（桌面与手机），不能恢复为它";
// The second slot follows 但 directly, with no colon, so it needs a clause that reads on from
// there, such as a filled kLearnInitFailed.
inline constexpr std::string_view kClaimedButLearn = "已认领设备 {}，但{}（下一轮重试）";
inline constexpr std::string_view kLogRenamed = "设备号已改为 {}";
inline constexpr std::string_view kLogLearnWarning = "学习数据: {}";
inline constexpr std::string_view kLogLearnRenumberFailed = "学习数据改号未完成，下一轮重试: {}";
inline constexpr std::string_view kLogClaimed = "已认领设备 {}（组 {}）";
inline constexpr std::string_view kLogPurged = "已清除设备 {} 的学习数据（{} 个对象）";

// Groups.
inline constexpr std::string_view kMissingName = "缺少参数 name";
inline constexpr std::string_view kNameTooLong = "组名不能超过 {} 个字符";
// Fills the slot of kNameTooLong, which then reads 组名不能超过 64 个字符, so a name of exactly 64 is still
// allowed. The text speaks of characters, not bytes: 22 Chinese characters already take 66 bytes
// in UTF-8.
inline constexpr std::size_t kMaxGroupNameChars = 64;
inline constexpr std::string_view kGroupUnavailable = "组号 {} 不可用";
// theirs and mine are literal argument values, so they stay untranslated and must match what the
// handler compares with.
inline constexpr std::string_view kBadJoinMode = "参数 mode 须为 theirs 或 mine";
inline constexpr std::string_view kNoSuchGroup = "设备组 {} 不存在，或其成员与本机不是同一类设备（桌面与手机不能同组）";
inline constexpr std::string_view kJoinFailedWith = "{}（{}）";
inline constexpr std::string_view kBackupDirFailed = "创建备份目录 {} 失败: {}";
inline constexpr std::string_view kBackupFileFailed = "备份 {} 失败: {}";
inline constexpr std::string_view kBackupRenameFailed = "备份目录改名失败: {}";
inline constexpr std::string_view kBackupListFailed = "读取备份目录失败: {}";
inline constexpr std::string_view kTooManyBackups = "同一秒内备份过多";
inline constexpr std::string_view kLogBackedUp = "已备份本机设置";
inline constexpr std::string_view kLogJoinPartlyFailed = "加入设备组中途失败，本机设置已部分改写: {}";
// Three slots in a fixed order: the group, then how much was written, then how much was deleted.
inline constexpr std::string_view kLogJoined = "已加入设备组 {}：写入 {}，删除 {}";
// The group that was left comes first, the new single-device group second.
inline constexpr std::string_view kLogLeft = "已退出设备组 {}，新建单机组 {}";

// Usage and clearing.
inline constexpr std::string_view kNoKeyCheckToken = "本机尚未加入加密同步";
inline constexpr std::string_view kUsageThreadFailed = "无法启动统计线程: {}";
inline constexpr std::string_view kConfirmClear =
    "清除同步配置会删掉本机的存储密码与同步密钥，须明确确认（confirm=true）";
inline constexpr std::string_view kClearSecretsFailed = "清除机密存储失败: {}";
inline constexpr std::string_view kClearSettingsFailed = "删除同步设置失败: {}";
inline constexpr std::string_view kClearEntryFailed = "删除 {} 失败: {}";
inline constexpr std::string_view kClearListFailed = "读取同步状态目录失败: {}";
inline constexpr std::string_view kLogClearUnfinished = "清除同步配置未完成: {}";
inline constexpr std::string_view kLogCleared = "已清除本机同步配置";

// Conflicts.
inline constexpr std::string_view kMissingConflictPath = "缺少冲突副本路径";
inline constexpr std::string_view kUnknownConflictAction = "未知的处理方式";
inline constexpr std::string_view kConflictGone = "这份冲突副本已经不在了";
inline constexpr std::string_view kConflictSourceUnknown = "认不出这份副本对应的原文件";
inline constexpr std::string_view kConflictReadFailed = "读取副本失败: {}";
inline constexpr std::string_view kConflictWriteFailed = "覆盖原文件失败: {}";
inline constexpr std::string_view kConflictDeleteFailed = "删除副本失败: {}";

// Configuration links.
inline constexpr std::string_view kMissingLink = "缺少参数 link";
inline constexpr std::string_view kPassphraseNotText = "参数 passphrase 须为字符串";
inline constexpr std::string_view kPassphraseTooShort = "口令至少 {} 个字符";
// Fills the slot of kPassphraseTooShort, giving 口令至少 8 个字符. 至少 includes the limit itself, so 8
// characters pass and 7 do not.
inline constexpr std::size_t kMinPassphraseChars = 8;
inline constexpr std::string_view kKeyNotCheckedHere = "同步密钥还没在当前存储上核对通过，请先测试连接或同步一次";
inline constexpr std::string_view kNoRemoteLibrary = "远端还没有同步库";
inline constexpr std::string_view kLoginLinkAccount = "请先登录配置文本里的岚墨账号";
inline constexpr std::string_view kReadSettingsFailed = "读取同步设置 {} 失败: {}";
// A code word rather than a sentence: translating or rewording it would break whatever compares
// against it.
inline constexpr std::string_view kInvalidSettingsCode = "invalid_settings";
inline constexpr std::string_view kLogLinkImported = "已从配置文本导入同步配置";
inline constexpr std::string_view kLogSettingsRestoreFailed = "恢复同步设置失败: {}";
inline constexpr std::string_view kLinkNotUtf8 = "不是有效的 UTF-8 文本";

// Taking over a group's files.
inline constexpr std::string_view kAdoptBlobMissing = "远端缺少 blob {}";
// One text covers both causes, damage and a swapped blob, so it does not tell the reader which of
// them happened.
inline constexpr std::string_view kAdoptBlobDamaged = "blob {} 损坏或被调换";
inline constexpr std::string_view kAdoptNoReadableManifest = "设备 {} 没有可读的清单";

}  // namespace drel::sync_service::command_text
