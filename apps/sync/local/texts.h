#pragma once
// Texts of the user folder, the state file and the watcher. A text named kLog… is a log line
// only; the others are errors the round passes on, shown to the user and logged. "{}" marks
// where a path, a key or the cause goes, in that order.
#include <string_view>

namespace drel::sync_service::local_text {

// Reading and writing the user folder.
inline constexpr std::string_view kUnsafeReadPath = "拒绝读取不安全的路径: {}";
inline constexpr std::string_view kUnsafeWritePath = "拒绝写入不安全的路径: {}";
inline constexpr std::string_view kReadFailed = "读取 {} 失败: {}";
inline constexpr std::string_view kSizeFailed = "读取 {} 大小失败: {}";
inline constexpr std::string_view kWriteFailed = "写入 {} 失败: {}";
inline constexpr std::string_view kDeleteFailed = "删除 {} 失败: {}";
// A retry-later error: the paths, joined by "、".
inline constexpr std::string_view kChangedAfterScan = "{} 在扫描后被核心改动，重新扫描";

// The core's edit sessions and extensions.
// A retry-later error: the keys, joined by "、".
inline constexpr std::string_view kBeingEdited = "{} 正在被编辑，本轮暂不同步";
inline constexpr std::string_view kBeginEditRefused = "核心拒绝开始编辑 {}: {}";
inline constexpr std::string_view kSuspendRefused = "核心拒绝暂停扩展: {}";
inline constexpr std::string_view kLogEndEditFailed = "data.endEdit {} 失败: {}";
inline constexpr std::string_view kLogResumeFailed = "extensions.resume 失败: {}";
// The core request's method and the cause.
inline constexpr std::string_view kLogNoticeFailed = "{} 失败: {}";
inline constexpr std::string_view kLogSetAsideRestored = "还原让路的扩展文件 {}";
inline constexpr std::string_view kLogSetAsideRestoreFailed = "还原 {} 失败: {}";

// The watcher.
inline constexpr std::string_view kWatcherFailed = "创建文件监听失败: {}";
inline constexpr std::string_view kWatchFailed = "监听 {} 失败: {}";
// The watcher's error.
inline constexpr std::string_view kLogWatcherFallback = "{}；仅靠定时同步";
inline constexpr std::string_view kLogWatching = "已监听用户目录";

// The halts kept in the state file. The mass deletion: the counts of files to delete and of
// synced files, then the pause.
inline constexpr std::string_view kMassDeleteHalt = "本机有 {}/{} 个文件看似被删除，{}。确认无误请点「继续同步」";
inline constexpr std::string_view kMassDeletePaused = "为防误删已暂停";

// The state file, all log lines; the cause follows the prefixes.
inline constexpr std::string_view kLogStateReadFailedPrefix = "读取同步状态失败: ";
inline constexpr std::string_view kLogStateNotWriting = "同步状态文件无法读取，本次运行不写入同步状态";
inline constexpr std::string_view kLogStateCorrupt = "同步状态文件损坏，已改名留档并重建";
inline constexpr std::string_view kLogStateMkdirFailedPrefix = "创建同步状态目录失败: ";
inline constexpr std::string_view kLogStateWriteFailedPrefix = "写同步状态失败: ";

}  // namespace drel::sync_service::local_text
