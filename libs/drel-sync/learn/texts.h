#pragma once
// Every user-visible and log text of the learning-data sync, in one place.
#include <string_view>

namespace drel::sync::learn_texts {

// Reading learning texts (tables and contributions).
inline constexpr std::string_view kNewerContribution = "贡献文件版本高于本程序支持";
inline constexpr std::string_view kFormatPrefix = "贡献文件格式错误：";
inline constexpr std::string_view kInflateFailed = "解压失败";

// Table parser messages.
inline constexpr std::string_view kNotUtf8 = "不是 UTF-8";
inline constexpr std::string_view kNoYamlHead = "缺少 YAML 头";
inline constexpr std::string_view kNoColumns = "缺 columns";
inline constexpr std::string_view kColumnsNotFlow = "columns 不是流序列";
inline constexpr std::string_view kMissingKeyColumn = "缺键列 {}/{}";
inline constexpr std::string_view kMissingCount = "缺 count 列";
inline constexpr std::string_view kReadFailed = "读取 {} 失败: {}";
inline constexpr std::string_view kTableUnparsable = "{} 无法解析，本轮跳过: {}";
inline constexpr std::string_view kTableAllBad = "{} 全是坏行，本轮跳过";
inline constexpr std::string_view kHashKeyRowsLeftOut = "{} 有以 # 开头的行，无法写入表文件";

// Contribution parser messages.
inline constexpr std::string_view kNoHeader = "缺少文件头";
inline constexpr std::string_view kBadVersion = "版本号无效";
inline constexpr std::string_view kKindMismatch = "种类不符：{}";
inline constexpr std::string_view kBadEpoch = "epoch 无效";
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
inline constexpr std::string_view kLaneOwnedElsewhere = "设备号 {} 在学习通道下已有别处的数据，不能从头发布";
inline constexpr std::string_view kHashMismatch = "内容哈希不符";

// Peer mirrors.
inline constexpr std::string_view kPeerGone = "设备 {} 的学习数据已从远端清除，不再计入";
inline constexpr std::string_view kIndexUnavailable = "设备 {} 的目录 {} 不可用: {}";
inline constexpr std::string_view kIndexGone = "目录已不存在";
inline constexpr std::string_view kPeerObjectNameUnsafe = "设备 {} 的对象名不合法，已跳过: {}";
inline constexpr std::string_view kPeerObjectMissing = "设备 {} 的对象 {} 不存在";
inline constexpr std::string_view kPeerObjectUnavailable = "设备 {} 的对象 {} 不可用: {}";
inline constexpr std::string_view kPeerIdSkipped = "设备号不合法，已跳过: {}";
inline constexpr std::string_view kMirrorWriteFailed = "设备 {} 的镜像写入失败，下轮重取: {}";
inline constexpr std::string_view kNoOldMirror = "无旧镜像";
inline constexpr std::string_view kMirrorRemoveFailed = "删除镜像 {} 失败: {}";
inline constexpr std::string_view kOldMirrorRemoveFailed = "删除旧镜像 {} 失败: {}";

// Typing-statistics months.
inline constexpr std::string_view kPeerStatsWriteFailed = "写入设备 {} 的统计 {} 失败: {}";
inline constexpr std::string_view kPeerStatsRemoved = "打字统计已关闭，删除本地的他机统计";
inline constexpr std::string_view kPeerStatsRemoveFailed = "删除他机统计 {} 失败: {}";

}  // namespace drel::sync::learn_texts
