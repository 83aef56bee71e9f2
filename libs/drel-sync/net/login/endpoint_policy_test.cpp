#include "drel-sync/net/login/endpoint_policy.h"

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

TEST(IsSecureEndpoint, HttpsAnywhereAndPlainHttpOnlyToThisMachine) {
  const struct {
    const char* url;
    bool secure;
  } cases[] = {
      {"https://sync.example.com", true},
      {"  https://sync.example.com/v1/  ", true},
      {"https://10.0.0.1:8443/token", true},
      {"http://127.0.0.1:8080/callback", true},
      {"http://127.0.0.5:9000", true},
      {"http://127.255.0.1/", true},
      {"http://LocalHost:3000/", true},
      {"http://localhost", true},
      {"http://[::1]:8080/", true},
      {"http://10.0.0.1/", false},
      {"http://192.168.1.2:8080/", false},
      {"http://localhost.example.com/", false},
      {"http://localhostx/", false},
      {"http://128.0.0.1/", false},
      {"http://[::2]/", false},
      {"https://user@sync.example.com/", false},
      {"https://user:pass@sync.example.com/", false},
      {"https://:pass@sync.example.com/", false},
      {"ftp://127.0.0.1/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"not a url", false},
      {"", false},
      {"https://", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_secure_endpoint(c.url), c.secure) << c.url;
}

}  // namespace
}  // namespace drel::sync
