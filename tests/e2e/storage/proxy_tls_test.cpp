// Proxies from the environment (tinyproxy, and a recording SOCKS server in all four flavours)
// and TLS with a self-signed certificate.
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drel-sync/errors/storage_error.h"
#include "test_backends.h"

namespace drel::storage_tests {
namespace {

using sync::StorageError;

sync::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    alias_ = test_servers::loopback_alias();
    if (!alias_) GTEST_SKIP() << "no non-loopback host name resolves to 127.0.0.1 here";
  }
  // The Apache WebDAV server addressed by a name the loopback rule does not bypass.
  std::string webdav_url() {
    return "http://" + *alias_ + ":" + std::to_string(shared_server(ServerKind::Apache).port()) + "/dav";
  }
  void expect_round_trip(sync::StorageBackend& backend) {
    const std::string key = unique_name("proxied");
    auto put = backend.put(key, utils::as_bytes("via proxy"));
    ASSERT_TRUE(put) << put.error().text;
    auto got = backend.get(key);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(utils::as_text(**got), "via proxy");
  }
  std::optional<std::string> alias_;
};

TEST_F(ProxyTest, HttpProxyFromTheEnvironmentCarriesTheRequests) {
  auto proxy = test_servers::start_tinyproxy();
  ASSERT_TRUE(proxy) << proxy.error();
  test_servers::Credentials creds;
  auto env = env_of({{"HTTP_PROXY", "127.0.0.1:" + std::to_string((*proxy)->port())}});
  auto backend = make_webdav(webdav_url(), creds.user, creds.password, false, {}, env);
  expect_round_trip(*backend);
  EXPECT_NE(test_servers::read_file((*proxy)->dir() / "tinyproxy.log").find(*alias_), std::string::npos);

  // The same host listed in NO_PROXY goes direct: the proxy names the host no more often.
  // (Its log still grows after a request, when it notes the closed connection, so only lines
  // naming the host are counted.)
  const auto mentions = [&] {
    const std::string log = test_servers::read_file((*proxy)->dir() / "tinyproxy.log");
    std::size_t count = 0;
    for (auto at = log.find(*alias_); at != std::string::npos; at = log.find(*alias_, at + 1)) ++count;
    return count;
  };
  const auto before = mentions();
  auto bypass = env_of({{"HTTP_PROXY", "127.0.0.1:" + std::to_string((*proxy)->port())}, {"NO_PROXY", *alias_}});
  auto direct = make_webdav(webdav_url(), creds.user, creds.password, false, {}, bypass);
  expect_round_trip(*direct);
  EXPECT_EQ(mentions(), before);
}

TEST_F(ProxyTest, ProxyCredentialsWorkAndNeverAppearInErrors) {
  test_servers::Credentials proxy_creds{"proxyuser", "proxy-pass-42"};
  auto proxy = test_servers::start_tinyproxy(proxy_creds);
  ASSERT_TRUE(proxy) << proxy.error();
  test_servers::Credentials creds;
  const std::string port = std::to_string((*proxy)->port());
  auto good = env_of({{"ALL_PROXY", "http://proxyuser:proxy-pass-42@127.0.0.1:" + port + "/"}});
  expect_round_trip(*make_webdav(webdav_url(), creds.user, creds.password, false, {}, good));

  auto bad = env_of({{"ALL_PROXY", "http://proxyuser:wrong-pass-77@127.0.0.1:" + port}});
  auto refused = make_webdav(webdav_url(), creds.user, creds.password, false, {}, bad)->get("k");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text.find("wrong-pass-77"), std::string::npos) << refused.error().text;
  EXPECT_EQ(sync::user_text(refused.error()).find("wrong-pass-77"), std::string::npos);
}

TEST_F(ProxyTest, EverySocksFlavourReachesTheServerAndNamesTheTargetAsItShould) {
  auto socks = test_servers::start_socks_recorder();
  ASSERT_TRUE(socks) << socks.error();
  test_servers::Credentials creds;
  const std::string proxy = "127.0.0.1:" + std::to_string((*socks)->port());
  const std::string port = std::to_string(shared_server(ServerKind::Apache).port());
  // socks4 resolves here and sends an address; socks4a, and every SOCKS5 spelling, send the name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"socks4://" + proxy, "socks4 address 127.0.0.1:" + port},
      {"socks4a://" + proxy, "socks4a name " + *alias_ + ":" + port},
      {"socks5://" + proxy, "socks5 name " + *alias_ + ":" + port},
      {"socks5h://" + proxy, "socks5 name " + *alias_ + ":" + port},
      {"socks://user1:pw1@" + proxy, "socks5 name " + *alias_ + ":" + port + " user=user1"},
  };
  for (const auto& [value, line] : cases) {
    const std::string log = (*socks)->dir() / "socks.log";
    const auto before = test_servers::read_file(log).size();
    auto backend = make_webdav(webdav_url(), creds.user, creds.password, false, {}, env_of({{"ALL_PROXY", value}}));
    expect_round_trip(*backend);
    const std::string added = test_servers::read_file(log).substr(before);
    EXPECT_NE(added.find(line + "\n"), std::string::npos) << value << " recorded: " << added;
  }
}

TEST(Tls, SelfSignedCertificateIsRefusedUnlessChecksAreSkipped) {
  auto server = test_servers::start_apache_webdav({}, true);
  ASSERT_TRUE(server) << server.error();
  test_servers::Credentials creds;
  const std::string url = "https://localhost:" + std::to_string((*server)->port()) + "/dav";
  auto checked = make_webdav(url, creds.user, creds.password, false);
  auto refused = checked->probe();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StorageError::Kind::Fatal);
  EXPECT_TRUE(refused.error().text.starts_with(
      "服务器证书无法验证；自建服务用自签名证书时，可在存储设置里打开「跳过证书验证」（PUT .drel-sync-probe: "))
      << refused.error().text;

  auto skipping = make_webdav(url, creds.user, creds.password, true);
  auto probe = skipping->probe();
  EXPECT_TRUE(probe) << probe.error().text;
}

}  // namespace
}  // namespace drel::storage_tests
