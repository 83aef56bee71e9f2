/*
 * Runs the vendor service double with its S3 server and controls it over HTTP. The control methods
 * post JSON through call() to paths under /__drel/, while redirect_of() sends a plain GET and
 * backend() builds a client for the same base URL. An object from start() owns both servers; one
 * built from ports owns neither.
 */
#include "vendor/vendor_control.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>

namespace drel::test_vendor {

// The S3 server comes first because the service needs its port. If the service fails to start, the
// local handle stops the S3 server on return. On success both handles move into the object, where
// service_, declared after s3_, is destroyed first.
std::expected<std::unique_ptr<VendorService>, std::string> VendorService::start() {
  test_servers::S3Keys keys;
  auto s3 = test_servers::start_s3(keys);
  if (!s3) return std::unexpected("S3 server: " + s3.error());
  auto service = test_servers::start_vendor_service((*s3)->port(), keys);
  if (!service) return std::unexpected("vendor service: " + service.error());
  auto out = std::make_unique<VendorService>((*service)->port(), (*s3)->port());
  out->s3_ = std::move(*s3);
  out->service_ = std::move(*service);
  return out;
}

VendorService::VendorService(int service_port, int s3_port)
    : service_port_(service_port),
      s3_port_(s3_port),
      agent_(sync::build_http_agent(sync::AgentOptions{false, false, "127.0.0.1", nullptr, {}})) {}

std::string VendorService::base_url() const { return "http://127.0.0.1:" + std::to_string(service_port_); }

// A status other than 200 aborts the whole test program, so callers get no error to handle. A
// reply with status 200 must hold valid JSON, or parse() throws.
nlohmann::json VendorService::call(const std::string& path, const nlohmann::json& body) {
  const std::string text = body.dump();
  sync::HttpRequest request;
  request.method = "POST";
  request.url = base_url() + path;
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = utils::as_bytes(text);
  auto exchange = agent_->perform(request);
  if (exchange.status != 200) {
    std::fprintf(stderr, "vendor service control %s failed (%ld)\n", path.c_str(), exchange.status);
    std::abort();
  }
  return nlohmann::json::parse(utils::as_text(exchange.body));
}

// The process id and a counter make the token distinct for each call on this object, for example
// "tok-4242-1-Zq7" and then "tok-4242-2-Zq7". A "token" the caller put in `account` is
// overwritten.
std::string VendorService::new_account(const nlohmann::json& account) {
  nlohmann::json body = account;
  const std::string token = "tok-" + std::to_string(::getpid()) + "-" + std::to_string(++accounts_) + "-Zq7";
  body["token"] = token;
  call("/__drel/account", body);
  return token;
}

void VendorService::script(const nlohmann::json& script) { call("/__drel/script", script); }

void VendorService::reset() { call("/__drel/reset", nlohmann::json::object()); }

// With an empty token the key is left out of the request instead of being sent as "".
nlohmann::json VendorService::log(const std::string& token) {
  nlohmann::json body = nlohmann::json::object();
  if (!token.empty()) body["token"] = token;
  return call("/__drel/log", body);
}

void VendorService::oauth(const nlohmann::json& settings) { call("/__drel/oauth", settings); }

void VendorService::device_code_state(const std::string& user_code, const std::string& state) {
  call("/__drel/oauth/device", {{"user_code", user_code}, {"state", state}});
}

nlohmann::json VendorService::oauth_log() { return call("/__drel/oauth/log", nlohmann::json::object()); }

// The status is not checked: the first Location header in the reply is the result, and an empty
// string means there was none. Header names are compared without regard to case, as HTTP requires.
std::string VendorService::redirect_of(const std::string& authorize_url) {
  sync::HttpRequest request;
  request.method = "GET";
  request.url = authorize_url;
  auto exchange = agent_->perform(request);
  for (const auto& header : exchange.headers) {
    if (::strcasecmp(header.name.c_str(), "location") == 0) return header.value;
  }
  return "";
}

std::unique_ptr<sync::OfficialBackend> VendorService::backend(const std::string& token, const platform::Clock* clock,
                                                              std::shared_ptr<std::vector<int>> slept) {
  sync::OfficialConfig config;
  config.base_url = base_url();
  config.access_token = token;
  config.clock = clock;
  // The lambda holds its own share of the vector, so it stays valid as long as the backend keeps
  // the callback. Each wait is noted in whole seconds and returns at once; without `slept`,
  // config.sleep keeps its default.
  if (slept) {
    config.sleep = [slept](std::chrono::seconds wait) { slept->push_back(static_cast<int>(wait.count())); };
  }
  return std::make_unique<sync::OfficialBackend>(std::move(config));
}

}  // namespace drel::test_vendor
