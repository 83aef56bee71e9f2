#pragma once
// Texts of the settings' checks: the reasons a settings change is refused, shown to the user
// in the command's reply. "{}" marks where the limit or the address's label goes.
#include <string_view>

namespace drel::ipc::settings_text {

inline constexpr std::string_view kIntervalText = "同步间隔须在 1 到 {} 分钟之间";
inline constexpr std::string_view kDeviceNameText = "设备名不能超过 {} 个字符";
inline constexpr std::string_view kNeedsBackendText = "启用同步前须先配置存储后端";
inline constexpr std::string_view kUnknownBackendText = "这种存储类型需要更新版本的岚墨输入法，请升级，或重新配置存储";
inline constexpr std::string_view kNeedsLoginText = "请先登录岚墨账号";
inline constexpr std::string_view kWebdavEmptyText = "WebDAV 地址不能为空";
inline constexpr std::string_view kWebdavSchemeText = "WebDAV 地址须以 http:// 或 https:// 开头";
inline constexpr std::string_view kS3EndpointEmptyText = "S3 endpoint 不能为空";
inline constexpr std::string_view kS3BucketEmptyText = "S3 bucket 不能为空";
inline constexpr std::string_view kS3KeyIdEmptyText = "S3 access key id 不能为空";
inline constexpr std::string_view kCredentialsInUrlText = "{}不能在地址里写用户名或密码（user:pass@），请分开填写";
inline constexpr std::string_view kPlainHttpText =
    "{}使用明文 http 会泄露凭据，请改用 https（仅本机或私网地址允许 http）";
inline constexpr std::string_view kWebdavLabel = "WebDAV 地址";
inline constexpr std::string_view kS3Label = "S3 endpoint";

}  // namespace drel::ipc::settings_text
