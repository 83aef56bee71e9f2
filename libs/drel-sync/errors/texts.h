#pragma once
// Texts of the library's errors. Most errors have two forms: the log form, the error's own
// display (log_text), which goes into logs and into other errors' texts; and the user form
// (user_text), the sentence shown in the status and in command replies. A text named ...Log
// or ...User belongs to that form only; a text without either is the same in both.
#include <string_view>

namespace drel::sync::error_text {

// Crypto errors.
inline constexpr std::string_view kWrongKey = "同步密钥不对";
inline constexpr std::string_view kUnsupportedFormat = "远端同步库格式不受支持，请重置远端";
inline constexpr std::string_view kNewerVersion = "同步数据来自更新的版本，请把岚墨输入法更新到最新版本";
inline constexpr std::string_view kCorruptLog = "对象解密失败（损坏或被调换）";
inline constexpr std::string_view kCorruptUser = "远端数据无法解密：已损坏，或同步密钥不对";
inline constexpr std::string_view kFormatLogPrefix = "格式错误: ";
inline constexpr std::string_view kFormatUserOpen = "远端格式不认识（";
inline constexpr std::string_view kFormatUserClose = "）";

// Storage errors, log form.
inline constexpr std::string_view kNotFoundLogPrefix = "not found: ";
inline constexpr std::string_view kAuthLogPrefix = "auth: ";
inline constexpr std::string_view kTransientLogPrefix = "transient: ";
inline constexpr std::string_view kFatalLogPrefix = "fatal: ";
inline constexpr std::string_view kCancelledLogPrefix = "cancelled: ";
inline constexpr std::string_view kQuotaFull = "云端空间已满";
inline constexpr std::string_view kQuotaExpired = "官方同步已到期，云端数据只读";

// Storage errors, user form; the error's own text follows the head in full-width parentheses.
inline constexpr std::string_view kUserAuthFailed = "认证失败：用户名、密码或访问密钥不正确，或没有读写权限";
inline constexpr std::string_view kUserNotFound = "找不到远端目录或对象，请检查地址与路径";
inline constexpr std::string_view kUserTransient = "网络不可达或服务暂时不可用，稍后自动重试";
inline constexpr std::string_view kUserFolderMissing = "远端目录不存在或无法创建，请检查地址里的路径";
inline constexpr std::string_view kUserFatal = "远端格式不认识或服务返回异常";
inline constexpr std::string_view kUserCancelled = "操作已取消";
// Follows the quota state.
inline constexpr std::string_view kUserQuotaSuffix = "，扩容或续费后会自动恢复";
// The vendor service's login ran out: the text of that auth error, shown as it is.
inline constexpr std::string_view kLoginExpired = "登录已失效，请重新登录";

// Sync errors.
inline constexpr std::string_view kStorageLogPrefix = "后端: ";
inline constexpr std::string_view kCryptoLogPrefix = "加密: ";
inline constexpr std::string_view kLocalLogPrefix = "本地存储: ";
inline constexpr std::string_view kLocalUserPrefix = "本地文件处理失败：";
// Marks a local failure of the retry-later kind where it is shown; the core may read it.
inline constexpr std::string_view kRetryLaterMark = "[稍后重试]";
inline constexpr std::string_view kNotInitializedLog = "远端未初始化";
inline constexpr std::string_view kNotInitializedUser = "远端还没有同步库";
inline constexpr std::string_view kAlreadyInitializedLog = "远端已初始化";
inline constexpr std::string_view kAlreadyInitializedUser = "远端已有同步库，请粘贴同步密钥加入";
inline constexpr std::string_view kMassDeleteHead = "检测到大批量删除";
inline constexpr std::string_view kMassDelete =
    "{}：本次将删除 {} 个文件（已同步共 {} 个），请确认本机用户目录完好后再继续";
inline constexpr std::string_view kHaltedLogPrefix = "同步已停止，等待用户处理: ";
inline constexpr std::string_view kDeviceIdInUseOpen = "另一台设备在使用相同设备号（";
inline constexpr std::string_view kDeviceIdInUseClose = "），请给本机改号";

// Configuration link errors: one sentence each for the user, and the code of the inspect reply.
inline constexpr std::string_view kLinkBroken = "配置文本不完整或已损坏，请重新复制完整内容";
inline constexpr std::string_view kLinkNeedPassphrase = "这段配置文本设了口令，请输入口令";
inline constexpr std::string_view kLinkBadPassphrase = "口令不对";
inline constexpr std::string_view kLinkTooNew = "配置文本来自更新版本的岚墨输入法，请先升级本机";
inline constexpr std::string_view kLinkBrokenCode = "broken";
inline constexpr std::string_view kLinkNeedPassphraseCode = "need_passphrase";
inline constexpr std::string_view kLinkBadPassphraseCode = "bad_passphrase";
inline constexpr std::string_view kLinkTooNewCode = "too_new";

// Vendor-service login errors: the fixed sentences.
inline constexpr std::string_view kLoginDeviceLimit = "设备数已满，请到账号中心移除不用的设备后重试";
inline constexpr std::string_view kLoginAccessDenied = "已取消授权";
inline constexpr std::string_view kLoginExpiredCode = "验证码已过期，请重新获取";
inline constexpr std::string_view kLoginCancelled = "已取消登录";
inline constexpr std::string_view kLoginTimedOut = "等待授权超时，请重试";
inline constexpr std::string_view kLoginOtherAccount = "配置文本属于另一个账号";

// Learning texts (tables and contributions) that cannot be read.
inline constexpr std::string_view kNewerContribution = "贡献文件版本高于本程序支持";
inline constexpr std::string_view kContributionFormatPrefix = "贡献文件格式错误：";
inline constexpr std::string_view kInflateFailed = "解压失败";

}  // namespace drel::sync::error_text
