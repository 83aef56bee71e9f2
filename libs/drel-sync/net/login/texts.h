#pragma once
// The texts of the vendor-service login, in one place. "{}" is filled with fmt in the order
// the comments give.
#include <string_view>

namespace drel::sync::login_text {

// Fixed values of the OAuth client.
inline constexpr std::string_view kClientId = "drelinput";
inline constexpr std::string_view kScope = "sync";
inline constexpr std::string_view kPlatform = "windows";
// The app's private redirect: its own URI scheme, then the callback path. The same text goes
// into the authorize URL and the code exchange.
inline constexpr std::string_view kAppRedirectUri = "com.drelinput:/oauth/callback";
inline constexpr const char* kLoopbackRedirectUri = "http://127.0.0.1:{}/callback";  // port

// The outdated client's text when the authorization server gives none.
inline constexpr std::string_view kUpdateToLogin = "请把岚墨输入法更新到最新版本后再登录";

// Login texts: the context, ": " and a detail.
inline constexpr std::string_view kLoginContext = "官方同步 登录";
inline constexpr const char* kWithContext = "{}: {}";               // context, detail
inline constexpr const char* kHttpStatus = "HTTP {}";               // status
inline constexpr const char* kReadFailed = "{}: 读取响应失败: {}";  // context, transport text
// The read error of a reply that is not UTF-8 text.
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
inline constexpr std::string_view kParseFailed = "响应解析失败";
inline constexpr const char* kMetadataMissing = "元数据缺少 {}";  // key
inline constexpr std::string_view kUnsafeEndpoints = "授权服务器元数据的端点不安全";
inline constexpr const char* kDeviceCodeMissing = "设备码响应缺少 {}";  // key
inline constexpr std::string_view kTokenFieldsMissing = "令牌响应缺少 access_token / account_id";
inline constexpr std::string_view kAccountIdMissing = "账号信息缺少 user.id";
inline constexpr std::string_view kAccountMismatch = "账号信息与令牌不符";
inline constexpr std::string_view kStateMismatch = "授权回调校验失败（state 不符）";

// The loopback callback server.
inline constexpr const char* kListenFailed = "无法监听本机回调端口: {}";  // system error
inline constexpr std::string_view kCallbackDone = "授权完成，可以关闭此页面";
inline constexpr std::string_view kPageNotFound = "页面不存在";
inline constexpr std::string_view kNotACallback = "不是有效的授权回调";
// The reply page; the message goes between <p> and </p>, HTML-escaped.
inline constexpr std::string_view kPageHead =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>岚墨输入法</title></head>"
    "<body style=\"font-family:sans-serif;text-align:center;padding-top:4em\"><p>";
inline constexpr std::string_view kPageTail = "</p></body></html>";

// Revocation.
inline constexpr std::string_view kRevokeContext = "官方同步 吊销令牌";
inline constexpr const char* kRevokeFailed = "吊销令牌失败: {}";  // user text of the storage error

}  // namespace drel::sync::login_text
