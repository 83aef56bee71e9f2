#include "drel-sync/net/backend_factory.h"

#include "drel-sync-ipc/texts.h"
#include "drel-sync/errors/storage_error.h"
#include "drel-sync/net/login/endpoint_policy.h"
#include "drel-sync/net/official/official_backend.h"
#include "drel-sync/net/official/texts.h"
#include "drel-sync/net/s3_backend.h"
#include "drel-sync/net/texts.h"
#include "drel-sync/net/webdav_backend.h"
#include "drel-sync/net/webdav_url.h"
#include "drel-utils/text.h"

namespace drel::sync {
namespace {

BackendOrText build_webdav(const ipc::WebdavBackend& config, std::string_view secret, bool skip_cert,
                           const BackendBuildOptions& options) {
  const std::string trimmed(utils::trim_unicode_whitespace(config.url));
  if (auto refused = check_endpoint_url(trimmed, ipc::settings_text::kWebdavLabel)) return std::unexpected(*refused);
  if (ipc::has_query_or_fragment(trimmed)) return std::unexpected(std::string(ipc::kWebdavQueryOrFragmentText));
  std::string url = normalize_webdav_url(trimmed);
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return std::unexpected(user_text(StorageError::fatal(std::string(net_text::kWebdavUrlInvalidPrefix) + trimmed)));
  }
  auto agent = build_http_agent(AgentOptions{.use_env_proxy = true,
                                             .skip_cert_verify = skip_cert,
                                             .host = url_host(url),
                                             .cancel = options.cancel,
                                             .limits = options.limits},
                                options.env);
  return std::make_unique<WebdavBackend>(WebdavConfig{
      .url = std::move(url), .user = config.user, .password = std::string(secret), .agent = std::move(agent)});
}

BackendOrText build_s3(const ipc::S3Backend& config, std::string_view secret, bool skip_cert,
                       const BackendBuildOptions& options) {
  S3Config s3;
  s3.endpoint = std::string(utils::trim_unicode_whitespace(config.endpoint));
  if (auto refused = check_endpoint_url(s3.endpoint, ipc::settings_text::kS3Label)) return std::unexpected(*refused);
  s3.bucket = std::string(utils::trim_unicode_whitespace(config.bucket));
  s3.region = config.region;
  s3.prefix = config.prefix;
  s3.access_key_id = config.access_key_id;
  s3.path_style = config.path_style;
  s3.secret_access_key = std::string(secret);
  s3.use_env_proxy = true;
  s3.skip_cert_verify = skip_cert;
  s3.cancel = options.cancel;
  s3.limits = options.limits;
  s3.env = options.env;
  auto backend = new_s3_backend(s3);
  if (!backend) return std::unexpected(user_text(backend.error()));
  return std::unique_ptr<StorageBackend>(std::move(*backend));
}

// Never fails: the base URL was checked when the service started.
BackendOrText build_official(std::string_view service_base_url, std::string_view token,
                             const BackendBuildOptions& options) {
  OfficialConfig config;
  config.base_url = utils::trim_trailing_slashes(utils::trim_unicode_whitespace(service_base_url));
  config.access_token = std::string(token);
  config.cancel = options.cancel;
  config.limits = options.limits;
  config.env = options.env;
  return std::make_unique<OfficialBackend>(std::move(config));
}

}  // namespace

std::optional<std::string> check_endpoint_url(std::string_view url, std::string_view label) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') == std::string_view::npos) return std::nullopt;
  // Only the credentials refusal applies here: plain http stays as the core sent it.
  return ipc::check_endpoint_url(label, url);
}

BackendOrText make_backend(const ipc::SyncSettings& settings, std::string_view secret,
                           std::string_view service_base_url, const BackendBuildOptions& options) {
  if (!settings.backend) return std::unexpected(std::string(net_text::kNoBackend));
  const ipc::Backend& backend = *settings.backend;
  if (const auto* webdav = backend.webdav()) return build_webdav(*webdav, secret, settings.skip_cert_verify, options);
  if (const auto* s3 = backend.s3()) return build_s3(*s3, secret, settings.skip_cert_verify, options);
  if (backend.is_official()) {
    // Without a safe service URL the token would go nowhere, or somewhere it must not.
    if (!is_secure_endpoint(service_base_url)) return std::unexpected(std::string(official_text::kNoUsableServiceUrl));
    return build_official(service_base_url, secret, options);
  }
  return std::unexpected(std::string(ipc::settings_text::kUnknownBackendText));
}

std::function<BackendOrText(const ipc::SyncSettings&, const std::string&)> bind_backend_factory(
    std::string service_base_url, std::shared_ptr<const std::atomic<bool>> cancel) {
  return [base = std::move(service_base_url), cancel = std::move(cancel)](const ipc::SyncSettings& settings,
                                                                          const std::string& secret) {
    BackendBuildOptions options;
    options.cancel = cancel;
    return make_backend(settings, secret, base, options);
  };
}

}  // namespace drel::sync
