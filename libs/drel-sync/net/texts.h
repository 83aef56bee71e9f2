#pragma once
// Texts of the storage backends and their HTTP layer. They become the text of a StorageError
// (logged in its log form, shown in its user form: errors/storage_error.h) or a warning in the log.
// "{}" marks where a value goes.
#include <string_view>

namespace drel::sync::net_text {

// Building a backend from the settings.
inline constexpr std::string_view kNoBackend = "尚未配置存储后端";
inline constexpr std::string_view kWebdavUrlInvalidPrefix = "WebDAV 地址无效: ";
inline constexpr std::string_view kS3EndpointInvalidPrefix = "S3 端点无效: ";

// Probing, listing and quotas.
inline constexpr std::string_view kProbeReadBackDiffers = "探测对象读回不一致";
inline constexpr std::string_view kPropfindParseFailedPrefix = "PROPFIND 响应解析失败: ";
inline constexpr std::string_view kPropfindNotMultistatus = "root element is not `multistatus`";
inline constexpr std::string_view kPropfindNoRoot = "no root element";
inline constexpr std::string_view kPropfindStoreFolder = "PROPFIND 存储目录";
inline constexpr std::string_view kPropfindQuota = "PROPFIND 配额";
inline constexpr std::string_view kFolderStillMissing = "MKCOL 后存储目录仍不存在";
inline constexpr std::string_view kS3ListParseFailedPrefix = "S3 list 响应解析失败: ";
inline constexpr std::string_view kS3ListTruncatedWithoutToken = "IsTruncated 为 true 但缺少 NextContinuationToken";
inline constexpr std::string_view kS3ListTokenStuck = "S3 list: 翻页游标未前进";
// Detail of a reply that went on past the size it may have, after the malformed-reply prefix.
inline constexpr std::string_view kReplyTooLong = "响应过长";
// Details of a listing that passed its bound (listing_bound.h), after the malformed-reply prefix.
inline constexpr std::string_view kListingTooManyObjects = "列举的对象过多";
inline constexpr std::string_view kListingKeyTextTooLong = "列举的键名总量过大";
inline constexpr std::string_view kListingTooManyFolders = "列举的目录过多";
inline constexpr std::string_view kListingTooDeep = "目录层级过深";
inline constexpr std::string_view kListingEmptyPages = "连续多页没有对象";
inline constexpr std::string_view kListingTooManyRequests = "列举的请求过多";
inline constexpr std::string_view kReadResponseFailedPrefix = "读取响应失败: ";
// The short names of the kinds of transport failure, which open a failure's text.
inline constexpr std::string_view kTransportBadUrl = "Bad URL";
inline constexpr std::string_view kTransportUnknownScheme = "Unknown Scheme";
inline constexpr std::string_view kTransportDnsFailed = "Dns Failed";
inline constexpr std::string_view kTransportConnectionFailed = "Connection Failed";
inline constexpr std::string_view kTransportTooManyRedirects = "Too Many Redirects";
inline constexpr std::string_view kTransportBadStatus = "Bad Status";
inline constexpr std::string_view kTransportBadHeader = "Bad Header";
inline constexpr std::string_view kTransportNetworkError = "Network Error";
inline constexpr std::string_view kTransportProxyConnect = "Proxy failed to connect";
inline constexpr std::string_view kTransportProxyUnauthorized = "Provided proxy credentials are incorrect";
inline constexpr std::string_view kTransportHttpStatus = "HTTP status error";
// Detail of a request the agent refused to send.
inline constexpr const char* kControlCharacterInRequest = "请求方法或请求头含控制字符，未发送";
// The certificate refusal, then the transport's own text in full-width parentheses.
inline constexpr std::string_view kCertificateHint =
    "服务器证书无法验证；自建服务用自签名证书时，可在存储设置里打开「跳过证书验证」";

// Warnings in the log.
inline constexpr std::string_view kLogUnsafeHrefPrefix = "忽略不安全的 WebDAV href: ";
// The request path.
inline constexpr std::string_view kLogAllOutsideStoreFolder =
    "PROPFIND {} 返回的条目都不在存储目录下，请检查 WebDAV 地址";
// The proxy variable's name.
inline constexpr std::string_view kLogProxyUnsupported = "{} 的代理写法不受支持";
inline constexpr std::string_view kLogProxyUnreadable = "{} 的代理地址无法解析";
// Follows the proxy warning.
inline constexpr std::string_view kLogProxyDirectSuffix = "，改为直连";

}  // namespace drel::sync::net_text
