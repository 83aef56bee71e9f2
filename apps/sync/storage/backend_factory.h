#pragma once
// The seam through which the runner builds a storage backend from the settings and one
// secret (password, secret access key or access token). Rounds, tests, commands and the
// usage task share one factory, read only.
#include <functional>
#include <string>
#include <string_view>

#include "drel-sync-ipc/settings.h"
#include "drel-sync/net/backend_factory.h"

namespace drel::sync_service {

// Builds a new backend its caller owns, or gives the user text of why it cannot.
using BackendFactory = std::function<sync::BackendOrText(const ipc::SyncSettings& settings, const std::string& secret)>;

// Why no backend can be built: no storage configured (or no factory wired in), a storage kind
// of a newer program, no stored credential.
inline constexpr std::string_view kNoBackendText = "尚未配置存储后端";
inline constexpr std::string_view kNewerBackendText = "这种存储类型需要更新版本的岚墨输入法，请升级，或重新配置存储";
inline constexpr std::string_view kNoCredentialText = "尚未保存存储凭据（密码或访问密钥）";

}  // namespace drel::sync_service
