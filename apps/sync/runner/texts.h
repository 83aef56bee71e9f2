#pragma once
// Log lines of the runner: start-up and the main loop.
// "{}" marks where a value goes.
#include <string_view>

namespace drel::sync_service::runner_text {

inline constexpr std::string_view kLogIdsUpgraded = "存储指纹已按新写法更新";
inline constexpr std::string_view kLogCredentialDropped = "存储后端已变更，已清除保存的存储凭据";
inline constexpr std::string_view kLogExit = "同步进程退出";
inline constexpr std::string_view kLogNotHello = "第一帧不是 Hello，退出";
// The variant suffix the core gave in its Hello.
inline constexpr std::string_view kLogStarted = "启动（变体后缀 {}）";

}  // namespace drel::sync_service::runner_text
