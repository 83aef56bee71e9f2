/*
 * Checks proxy selection through choose_proxy, with the environment replaced by a map so that real
 * variables play no part. The cases cover loopback hosts, the forms a bypass entry can take, the
 * fallback between the two bypass variables, and scheme mapping. Expected proxies are full URLs
 * with a port and a trailing slash, as the URL parser writes them back.
 */
#include "drel-sync/net/proxy_choice.h"

#include <map>

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The lambda owns the map, so the lookup stays valid after env_of returns.
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ChooseProxy, LoopbackHostsAlwaysConnectDirectly) {
  auto env = env_of({{"ALL_PROXY", "http://proxy:3128"}});
  for (const char* host : {"LOCALHOST", "a.localhost.", "127.8.9.10", "::1", "[::1]"}) {
    EXPECT_EQ(choose_proxy(host, env).proxy, "") << host;
  }
  // An IPv4-mapped address counts as IPv6 and is not ::1, so it goes through the proxy.
  EXPECT_EQ(choose_proxy("::ffff:127.0.0.1", env).proxy, "http://proxy:3128/");
  EXPECT_EQ(choose_proxy("example.com", env).proxy, "http://proxy:3128/");
}

TEST(ChooseProxy, BypassListRules) {
  struct Case {
    const char* no_proxy;
    const char* host;
    bool direct;
  };
  const Case cases[] = {
      {"example.com", "example.com", true},
      {"example.com", "a.b.example.com.", true},
      {"example.com", "badexample.com", false},
      {".example.com", "example.com", true},
      {"*.example.com", "example.com", true},
      {"*.example.com", "x.example.com", true},
      {"EXAMPLE.com:8080", "example.com", true},
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "ten.example", false},
      {"10.0.0.0/33", "10.1.2.3", false},
      {"10.0.0.0/+8", "10.1.2.3", true},
      {"10.0.0.0/", "10.1.2.3", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "10.1.2.3", false},
      {"[::1]:80", "::1", true},  // loopback anyway, but also an exact address entry
      {"[2001:db8::1]:80", "2001:db8::1", true},
      {"2001:db8::1", "2001:db8::1", true},
      {"192.168.1.1", "192.168.1.2", false},
      {"*", "anything.example", true},
      {" , foo.example ,", "foo.example", true},
      {"[]", "example.com", false},
  };
  for (const auto& c : cases) {
    // HTTP_PROXY is usable in each case, so an empty proxy can only come from the bypass list. For
    // "[]" the text between the brackets is empty and the entry matches nothing.
    auto env = env_of({{"NO_PROXY", c.no_proxy}, {"HTTP_PROXY", "proxy:3128"}});
    EXPECT_EQ(choose_proxy(c.host, env).proxy.empty(), c.direct) << c.no_proxy << " / " << c.host;
  }
}

TEST(ChooseProxy, BlankNoProxyFallsBackToTheLowerCaseList) {
  // Three spaces trim to nothing, which makes NO_PROXY unusable and lets no_proxy take over.
  auto env = env_of({{"NO_PROXY", "   "}, {"no_proxy", "internal.example"}, {"HTTP_PROXY", "proxy"}});
  EXPECT_EQ(choose_proxy("internal.example", env).proxy, "");
  EXPECT_EQ(choose_proxy("other.example", env).proxy, "http://proxy:80/");
}

TEST(ChooseProxy, MapsSchemesAndReportsUnusableValues) {
  // The blank ALL_PROXY is skipped, so HTTPS_PROXY decides. Its user and password survive, the
  // trailing slash is cut, and port 1080 is added.
  auto socks =
      choose_proxy("example.com", env_of({{"ALL_PROXY", " "}, {"HTTPS_PROXY", "socks5h://user:pw@sockshost/"}}));
  EXPECT_EQ(socks.proxy, "socks5h://user:pw@sockshost:1080/");
  EXPECT_EQ(choose_proxy("e.com", env_of({{"ALL_PROXY", "SOCKS4://h:1"}})).proxy, "socks4://h:1/");
  EXPECT_EQ(choose_proxy("e.com", env_of({{"ALL_PROXY", "socks4a://h"}})).proxy, "socks4a://h:1080/");
  EXPECT_EQ(choose_proxy("e.com", env_of({{"ALL_PROXY", "socks://h"}})).proxy, "socks5h://h:1080/");

  // A usable value with an unsupported scheme stops the search; the valid http_proxy after it is
  // not tried.
  auto refused = choose_proxy("e.com", env_of({{"HTTP_PROXY", "https://p:443"}, {"http_proxy", "http://ok:1"}}));
  EXPECT_EQ(refused.proxy, "");
  EXPECT_EQ(refused.warning, "HTTP_PROXY 的代理写法不受支持");

  // The URL has no host and its port is above 65535, so it cannot be read.
  auto unreadable = choose_proxy("e.com", env_of({{"https_proxy", "http://:99999"}}));
  EXPECT_EQ(unreadable.proxy, "");
  EXPECT_EQ(unreadable.warning, "https_proxy 的代理地址无法解析");

  EXPECT_EQ(choose_proxy("e.com", env_of({})).proxy, "");
  // Bytes that are not UTF-8 count as unset, so this is a direct connection.
  EXPECT_EQ(choose_proxy("e.com", env_of({{"http_proxy", "\xff\xfe"}})).proxy, "");
}

}  // namespace
}  // namespace drel::sync
