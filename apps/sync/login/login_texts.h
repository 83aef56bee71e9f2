#pragma once
// The user texts and log lines of the vendor-service logins, in one place.
#include <string_view>

namespace drel::sync_service::login_text {

inline constexpr std::string_view kBadMethod = "参数 method 须为 browser / device / app";
inline constexpr std::string_view kMissingUrl = "缺少参数 url";
inline constexpr std::string_view kNoAppLogin = "没有进行中的应用内登录";
inline constexpr std::string_view kLoginOver = "登录已结束，请重新登录";
inline constexpr std::string_view kThreadFailed = "无法启动登录线程: {}";
// When neither the device name nor the machine name leaves anything to show.
inline constexpr std::string_view kThisDevice = "本机";

inline constexpr std::string_view kLogStarted = "开始登录（{}）";
inline constexpr std::string_view kLogFailed = "登录失败: {}";
inline constexpr std::string_view kLogSignedIn = "登录成功：账号 {}";

}  // namespace drel::sync_service::login_text
