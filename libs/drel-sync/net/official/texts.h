#pragma once
// The texts of the vendor service client and its storage, in one place. "{}" is filled with
// fmt in the order the comments give.
#include <string_view>

namespace drel::sync::official_text {

// Client identity sent with every API request: platform "/" client version.
inline constexpr std::string_view kClientPlatform = "windows";
inline constexpr std::string_view kClientVersion = "0.136.0";
// The store format level this client writes.
inline constexpr std::string_view kFormatLevel = "2";

inline constexpr std::string_view kUpdateClient = "请把岚墨输入法更新到最新版本";
inline constexpr std::string_view kRateLimited = "请求过于频繁，稍后重试";
inline constexpr const char* kWithContext = "{}: {}";                // context, message
inline constexpr const char* kHttpStatus = "HTTP {}";                // status
inline constexpr const char* kReadFailed = "{}: 读取响应失败: {}";   // context, transport text
inline constexpr const char* kParseFailed = "{}: 响应解析失败: {}";  // context, parser text
// Details of replies that are malformed by their size.
inline constexpr std::string_view kReplyTooLong = "响应过长";
inline constexpr std::string_view kServerTextTooLong = "文本过长";

inline constexpr std::string_view kCtxList = "官方同步 list";
inline constexpr const char* kCtxStat = "官方同步 stat {}";    // key
inline constexpr const char* kCtxDelete = "官方同步 删除 {}";  // key
inline constexpr std::string_view kCtxSign = "官方同步 签名";
inline constexpr std::string_view kCtxUsage = "官方同步 用量";
inline constexpr std::string_view kCtxLevel = "官方同步 升级格式级别";
inline constexpr const char* kCtxDownload = "官方同步 下载 {}";  // key
inline constexpr const char* kCtxUpload = "官方同步 上传 {}";    // key

inline constexpr const char* kListPrefix = "官方同步 list: 前缀须以 {} 开头";  // root + "/"
inline constexpr const char* kNoObjects = "{}: 响应缺少 objects";
inline constexpr const char* kCursorStuck = "{}: 翻页游标未前进";
inline constexpr const char* kNoUsedQuota = "{}: 响应缺少 used / quota";
inline constexpr const char* kItemCount = "{}: 响应项数不符";
inline constexpr const char* kNoUrlMethod = "{}: 响应缺少 url / method";
inline constexpr const char* kUploadNotFound = "{}: HTTP 404";
inline constexpr const char* kStorageStatus = "{}: HTTP {}";  // context, status
inline constexpr const char* kSignatureRefused = "{}: 存储拒绝访问（签名失效）";
// The factory's refusal of the vendor backend when no service URL may be used.
inline constexpr std::string_view kNoUsableServiceUrl = "没有可用的官方同步服务地址：只接受 https 或本机回环的 http";

// The round's account check, logged by the round driver.
inline constexpr const char* kAccountCheckFailed = "取账号状态失败: {}";  // user text of the error

}  // namespace drel::sync::official_text
