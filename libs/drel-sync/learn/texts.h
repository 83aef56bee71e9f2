/*
 * Holds the message wording as compile-time string views, grouped by the step that reports them.
 * Each {} is a slot filled in order by the code that formats the text, so the number and order of
 * slots must change together with that code. Some entries are whole messages, while others are
 * short reasons worded to end up in the last slot of another.
 */
#pragma once
// Every user-visible and log text of the learning-data sync, in one place.
#include <string_view>

namespace drel::sync::learn_text {

// Table parser messages.
inline constexpr std::string_view kNotUtf8 = "不是 UTF-8";
// Reaches the log inside kTableUnparsable, after a prefix for format errors; a file holding just
// "no head" gives this reason.
inline constexpr std::string_view kNoYamlHead = "缺少 YAML 头";
inline constexpr std::string_view kNoColumns = "缺 columns";
// A flow sequence is YAML's bracketed form, as in [code, text, count]; a list with one dash per
// line is not one.
inline constexpr std::string_view kColumnsNotFlow = "columns 不是流序列";
inline constexpr std::string_view kMissingKeyColumn = "缺键列 {}/{}";
inline constexpr std::string_view kMissingCount = "缺 count 列";
// Path first, then the reason. A test checks that the message begins with "读取 ", so its opening
// words are relied on.
inline constexpr std::string_view kReadFailed = "读取 {} 失败: {}";
// Group name first, then the reason. Tests compare the finished message in full, so a new wording
// has to be made there too.
inline constexpr std::string_view kTableUnparsable = "{} 无法解析，本轮跳过: {}";
// Meant for a table that has rows of which none can be used; a table without rows does not get
// this warning.
inline constexpr std::string_view kTableAllBad = "{} 全是坏行，本轮跳过";
inline constexpr std::string_view kHashKeyRowsLeftOut = "{} 有以 # 开头的行，无法写入表文件";

// Contribution parser messages.
inline constexpr std::string_view kNoHeader = "缺少文件头";
inline constexpr std::string_view kBadVersion = "版本号无效";
inline constexpr std::string_view kKindMismatch = "种类不符：{}";
inline constexpr std::string_view kBadEpoch = "epoch 无效";
// The slot here and in the next three texts is the line number, not the content of the line.
inline constexpr std::string_view kUnknownLineType = "第 {} 行类型未知";
inline constexpr std::string_view kWrongFieldCount = "第 {} 行列数不符";
inline constexpr std::string_view kBadStamp = "第 {} 行世代无效";
inline constexpr std::string_view kBadCount = "第 {} 行计数无效";

// The learning state file.
inline constexpr std::string_view kStateUnparsable = "学习状态解析失败: {}";
inline constexpr std::string_view kStateVersion = "学习状态版本不支持: {}";
inline constexpr std::string_view kStateFormat = "学习状态格式错误: {}";
inline constexpr std::string_view kStateReadFailed = "读取学习数据状态失败: {}";
inline constexpr std::string_view kStateOtherLibrary = "学习数据状态属于另一个同步库";
inline constexpr std::string_view kStateSaveFailed = "保存学习数据状态失败: {}";
inline constexpr std::string_view kNoFileName = "路径没有文件名";

// The remote lane.
inline constexpr std::string_view kBadDeviceId = "设备号不合法: {}";
inline constexpr std::string_view kBadObjectName = "对象名不合法: {}";
// Worded as a refusal: the device id already has data of another origin in the learning lane, so
// publishing from nothing under it cannot go on.
inline constexpr std::string_view kLaneOwnedElsewhere = "设备号 {} 在学习通道下已有别处的数据，不能从头发布";
inline constexpr std::string_view kHashMismatch = "内容哈希不符";

// Peer mirrors.
inline constexpr std::string_view kPeerGone = "设备 {} 的学习数据已从远端清除，不再计入";
// The slots are device, index and reason; kIndexGone takes no slot itself and fits the last one.
inline constexpr std::string_view kIndexUnavailable = "设备 {} 的目录 {} 不可用: {}";
inline constexpr std::string_view kIndexGone = "目录已不存在";
inline constexpr std::string_view kPeerObjectNameUnsafe = "设备 {} 的对象名不合法，已跳过: {}";
inline constexpr std::string_view kPeerObjectMissing = "设备 {} 的对象 {} 不存在";
inline constexpr std::string_view kPeerObjectUnavailable = "设备 {} 的对象 {} 不可用: {}";
inline constexpr std::string_view kPeerIdSkipped = "设备号不合法，已跳过: {}";
// Promises another fetch in the next round, so code that reports this must leave the mirror due
// for fetching.
inline constexpr std::string_view kMirrorWriteFailed = "设备 {} 的镜像写入失败，下轮重取: {}";
inline constexpr std::string_view kNoOldMirror = "无旧镜像";
inline constexpr std::string_view kMirrorRemoveFailed = "删除镜像 {} 失败: {}";
inline constexpr std::string_view kOldMirrorRemoveFailed = "删除旧镜像 {} 失败: {}";

// Typing-statistics months.
inline constexpr std::string_view kPeerStatsWriteFailed = "写入设备 {} 的统计 {} 失败: {}";
inline constexpr std::string_view kPeerStatsRemoved = "打字统计已关闭，删除本地的他机统计";
inline constexpr std::string_view kPeerStatsRemoveFailed = "删除他机统计 {} 失败: {}";

// Edit sessions with the core.
inline constexpr std::string_view kEditSessionsFailed = "查询编辑会话失败: {}";
// Only the named group is skipped for this round, which the wording makes clear to the user.
inline constexpr std::string_view kTableBeingEdited = "{} 正在被编辑，本轮跳过该组学习数据";
inline constexpr std::string_view kBeginEditRefused = "核心拒绝开始编辑 {}，本轮跳过该组: {}";
inline constexpr std::string_view kEndEditFailed = "结束编辑 {} 失败: {}";

// Materialisation.
inline constexpr std::string_view kMirrorNotUtf8 = "设备 {} 的 {} 不是 UTF-8";
// Four slots: the device, two parts of a file name joined by the dot, and the reason.
inline constexpr std::string_view kMirrorFileUnusable = "设备 {} 的 {}.{} 不可用: {}";
inline constexpr std::string_view kGroupMirrorUnusable = "{} 的镜像不可用，本轮跳过: {}";
// The first slot takes a complete earlier message, and the note about the fallback follows it.
inline constexpr std::string_view kFallBackToOldMirror = "{}；本组沿用该设备上次的镜像";
inline constexpr std::string_view kOwnContributionBroken = "本机贡献损坏: {}";
inline constexpr std::string_view kBaseBroken = "基线损坏: {}";
inline constexpr std::string_view kResultNotUtf8 = "物化结果不是 UTF-8";
inline constexpr std::string_view kWriteFailed = "写入 {} 失败: {}";
inline constexpr std::string_view kPendingNotWritten = "上次物化未写成，沿用已提交状态: {}";
// A separator and not a message: the Chinese enumeration comma, for listing several names.
inline constexpr std::string_view kNameJoiner = "、";

// The learning round.
inline constexpr std::string_view kReclaimFailed = "回收本机学习数据对象失败: {}";
inline constexpr std::string_view kRetiredDeleteFailed = "删除旧号 {} 的学习数据失败: {}";

// Start modes.
inline constexpr std::string_view kStartModeLog = "学习数据私有状态不存在，按 {} 初始化";
inline constexpr std::string_view kOldStateRemoveFailed = "删除旧的学习数据状态失败: {}";
// Tells of a fallback, not of a failure: with nothing to claim, the local data counts as that of a
// first join.
inline constexpr std::string_view kClaimNoLane = "设备 {} 在远端没有学习数据，本机数据按首次加入计入";
inline constexpr std::string_view kClaimLaneUnusable = "设备 {} 的学习数据不可用: {}";
inline constexpr std::string_view kClaimIndexGone = "目录 {} 已不存在";
inline constexpr std::string_view kClaimObjectMissing = "对象 {} 不存在";
// Carries no wording of its own, so both the subject and the reason must come from the caller.
inline constexpr std::string_view kClaimObjectFailed = "{}: {}";
inline constexpr std::string_view kClaimedFileUnusable = "设备 {} 的 {} 不可用: {}";
// Here the local statistics stay as they are, whereas kClaimMonthSkipped speaks of leaving out a
// single month.
inline constexpr std::string_view kClaimMonthNotUtf8 = "认领时设备 {} 的 {} 不是 UTF-8，本机统计不替换";
inline constexpr std::string_view kClaimReplaceMonthsFailed = "认领时替换本机统计失败: {}";
inline constexpr std::string_view kClaimMonthUnusable = "设备 {} 的 {} 或本地月表不可用: {}";
inline constexpr std::string_view kClaimDaysNotTable = "days 不是表";
inline constexpr std::string_view kClaimMonthSkipped = "认领时跳过统计月表 {}: {}";

}  // namespace drel::sync::learn_text
