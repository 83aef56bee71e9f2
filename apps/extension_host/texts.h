/*
 * Constants without logic: wording for messages, plus a file name and a platform name. The number
 * and order of the {} marks are a contract with the code that fills them: a mark with no value
 * stays visible as {}, and a surplus value is dropped without notice. Units, the version prefix
 * and backquotes are part of the texts, so values are passed bare.
 */
#pragma once
// Every fixed text of the extension host, in one place. "{}" marks are filled in order by
// utils::fill().
#include <string_view>

namespace drel::ext_host::host_text {

// Command line.
inline constexpr std::string_view kUsage =
    "用法: drel_input_ext --extensions-dir <目录> [--log-dir <目录>] [--core-version <版本>]";

// Core link and host life.
inline constexpr std::string_view kJobFailed = "创建 Job 对象失败（宿主被强杀时扩展可能残留）: {}";
inline constexpr std::string_view kCoreClosed = "核心已关闭管道，退出";
inline constexpr std::string_view kCoreReadFailed = "读核心消息失败，退出: {}";
inline constexpr std::string_view kStatusWriteFailed = "写状态给核心失败: {}";

// Frames that cannot be read (from the core or an extension).
inline constexpr std::string_view kFrameTooLong = "帧长 {} 超过上限";
inline constexpr std::string_view kFrameBodyCutShort = "failed to fill whole buffer";
inline constexpr std::string_view kSpawnSupervisorFailed = "spawn supervisor";

// Registry.
inline constexpr std::string_view kExtensionDisabled = "停用扩展 {}";
inline constexpr std::string_view kExtensionInvalid = "扩展 {} 无效: {}";
inline constexpr std::string_view kGrantedIdInvalid = "扩展 id `{}` 不合法";

// Manifest.
inline constexpr std::string_view kManifestFile = "extension.toml";
inline constexpr std::string_view kPlatform = "windows";
inline constexpr std::string_view kFolderNameInvalid = "目录名不是合法 UTF-8";
// Spells out the allowed characters, as kOptionKeyInvalid does, so both must change together with
// the rule they describe.
inline constexpr std::string_view kFolderIdInvalid = "扩展 id `{}` 不合法（只许小写字母、数字、-、_）";
inline constexpr std::string_view kManifestReadFailed = "读 {} 失败: {}";
inline constexpr std::string_view kManifestFormat = "{} 格式错误: {}";
inline constexpr std::string_view kManifestTooLarge = "扩展清单过大";
inline constexpr std::string_view kNoExeForPlatform = "没有 {} 平台的 exe";
inline constexpr std::string_view kExeNotRelative = "exe `{}` 必须是扩展目录内的相对路径";
inline constexpr std::string_view kFolderInaccessible = "扩展目录不可访问: {}";
inline constexpr std::string_view kExeMissing = "exe `{}` 不存在: {}";
// One text for two cases, a path outside the folder and a path that is no file; unlike kExeMissing
// it has no mark for an error detail.
inline constexpr std::string_view kExeOutside = "exe `{}` 不在扩展目录内或不是文件";
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
inline constexpr std::string_view kOptionKeyInvalid = "选项键 `{}` 不合法（只许小写字母、数字、-、_）";
inline constexpr std::string_view kOptionKeyDuplicate = "选项键 `{}` 重复";
inline constexpr std::string_view kChoiceDefaultNotListed = "选项 `{}` 的默认值 `{}` 不在可选值里";
// Four marks: key, default, lowest, highest. With volume, 120, 0 and 100 the end reads "120 不在
// 0~100 内".
inline constexpr std::string_view kNumberDefaultOutOfRange = "选项 `{}` 的默认值 {} 不在 {}~{} 内";

// Extension links.
inline constexpr std::string_view kBadFrame = "扩展 {} 发来坏帧，不再读取: {}";
// The "v" is in the text, so the second value is the bare number: 2 gives v2.
inline constexpr std::string_view kProtocolUnsupported = "扩展 {} 不支持协议 v{}: {}";
inline constexpr std::string_view kHelloFlood = "扩展 {} 反复发送 hello 且不读取，已忽略";

// Supervisor.
inline constexpr std::string_view kLogOpenFailed = "打开日志 {} 失败: {}";
inline constexpr std::string_view kJobAssignFailed = "加入 Job 失败: {}";
inline constexpr std::string_view kLaunchFailed = "启动 {} 失败: {}";
inline constexpr std::string_view kNoChildStdio = "拿不到子进程 stdio";
inline constexpr std::string_view kNote = "扩展 {} {}";
inline constexpr std::string_view kStarted = "扩展 {} 已启动";
inline constexpr std::string_view kStartFailed = "扩展 {} 启动失败: {}";
inline constexpr std::string_view kQueryFailed = "查询扩展 {} 状态失败: {}";
// The second value is a bare count of seconds: 30 gives 30s.
inline constexpr std::string_view kStalled = "扩展 {} 超过 {}s 不读事件，结束它";
inline constexpr std::string_view kExited = "扩展 {} 退出: {}";
inline constexpr std::string_view kTripped = "扩展 {} 频繁退出，已熔断";
// Names no extension, unlike kTripped, so it needs a context that does.
inline constexpr std::string_view kTrippedError = "短时间内多次异常退出，已停止重启";

}  // namespace drel::ext_host::host_text
