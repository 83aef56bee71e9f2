#include "drel-sync/net/backend_factory.h"

#include <gtest/gtest.h>

#include "drel-sync/net/official/official_backend.h"
#include "drel-sync/net/s3_backend.h"
#include "drel-sync/net/webdav_backend.h"

namespace drel::sync {
namespace {

ipc::SyncSettings with(ipc::Backend::Kind kind, bool skip_cert = false) {
  ipc::SyncSettings s;
  s.backend = ipc::Backend{std::move(kind)};
  s.skip_cert_verify = skip_cert;
  return s;
}

BackendOrText build(const ipc::SyncSettings& s) {
  BackendBuildOptions options;
  options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  return make_backend(s, "pw", "https://api.example/", options);
}

TEST(MakeBackend, RefusesMissingAndUnknownKinds) {
  EXPECT_EQ(build(ipc::SyncSettings{}).error(), "尚未配置存储后端");
  EXPECT_EQ(build(with(ipc::UnknownBackend{})).error(), "这种存储类型需要更新版本的岚墨输入法，请升级，或重新配置存储");
}

TEST(MakeBackend, VendorServiceLosesTrailingSlashesAndAlwaysChecksCertificates) {
  BackendBuildOptions options;
  options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  auto built = make_backend(with(ipc::OfficialBackend{"a", "b"}, true), "token", "  https://api.example///  ", options);
  ASSERT_TRUE(built) << built.error();
  auto* official = dynamic_cast<OfficialBackend*>(built->get());
  ASSERT_NE(official, nullptr);
  EXPECT_EQ(official->base_url(), "https://api.example");
  EXPECT_FALSE(official->agent().skips_cert_verify());
  EXPECT_TRUE(official->wants_presign());
}

// A caller without a usable service URL gets a clear refusal, never a backend that would send
// the token to a relative path or over plain http to another machine.
TEST(MakeBackend, VendorServiceNeedsAUsableServiceUrl) {
  BackendBuildOptions options;
  options.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  for (const char* url : {"", "   ", "http://api.example", "https://user:pw@api.example", "ftp://api.example"}) {
    auto built = make_backend(with(ipc::OfficialBackend{"a", "b"}), "token", url, options);
    ASSERT_FALSE(built) << url;
    EXPECT_EQ(built.error(), "没有可用的官方同步服务地址：只接受 https 或本机回环的 http") << url;
  }
  EXPECT_TRUE(make_backend(with(ipc::OfficialBackend{"a", "b"}), "token", "http://127.0.0.1:9", options));
}

TEST(MakeBackend, WebdavUrlIsTrimmedNormalisedAndChecked) {
  auto ok = build(with(ipc::WebdavBackend{"  https://dav.example.com/remote.php/dav/files/me///  ", "me"}));
  ASSERT_TRUE(ok) << ok.error();
  auto* dav = dynamic_cast<WebdavBackend*>(ok->get());
  ASSERT_NE(dav, nullptr);
  EXPECT_EQ(dav->base_url(), "https://dav.example.com/remote.php/dav/files/me");
  EXPECT_EQ(dav->base_path(), "remote.php/dav/files/me");

  for (const char* preset :
       {"https://dav.jianguoyun.com/dav/", "https://DAV.JianGuoYun.com/DAV", "https://dav.jianguoyun.com/dav"}) {
    auto p = build(with(ipc::WebdavBackend{preset, "me"}));
    ASSERT_TRUE(p);
    EXPECT_TRUE(dynamic_cast<WebdavBackend*>(p->get())->base_url().ends_with("/DrelInput")) << preset;
  }
  auto mine = build(with(ipc::WebdavBackend{"https://dav.jianguoyun.com/dav/Mine/", "me"}));
  EXPECT_EQ(dynamic_cast<WebdavBackend*>(mine->get())->base_url(), "https://dav.jianguoyun.com/dav/Mine");

  EXPECT_EQ(build(with(ipc::WebdavBackend{" HTTP://host/dav ", "me"})).error(),
            "远端格式不认识或服务返回异常（WebDAV 地址无效: HTTP://host/dav）");
  EXPECT_EQ(build(with(ipc::WebdavBackend{"ftp://host/dav", "me"})).error(),
            "远端格式不认识或服务返回异常（WebDAV 地址无效: ftp://host/dav）");
  EXPECT_EQ(build(with(ipc::WebdavBackend{"https://me:hunter2@host/dav", "me"})).error(),
            "WebDAV 地址不能在地址里写用户名或密码（user:pass@），请分开填写");
}

TEST(MakeBackend, WebdavQueryOrFragmentIsRefusedAndThePathIsEscaped) {
  for (const char* url : {"https://h/dav?x", "https://h/dav#x", "https://h/dav/?"}) {
    EXPECT_EQ(build(with(ipc::WebdavBackend{url, "me"})).error(), "WebDAV 地址不能包含 ? 或 #") << url;
  }
  struct Case {
    const char* url;
    const char* base_url;
    const char* base_path;
  } cases[] = {
      {"https://h/My Sync", "https://h/My%20Sync", "My Sync"},
      {"https://h/My%20Sync/", "https://h/My%20Sync", "My Sync"},
      {"https://h/dav/同步\\x", "https://h/dav/%E5%90%8C%E6%AD%A5%5Cx", "dav/同步\\x"},
      {"https://h/a%zz/b%4", "https://h/a%25zz/b%254", "a%zz/b%4"},
      {"https://h/a\tb/(x)@y:z", "https://h/a%09b/(x)@y:z", "a\tb/(x)@y:z"},
  };
  for (const Case& c : cases) {
    auto built = build(with(ipc::WebdavBackend{c.url, "me"}));
    ASSERT_TRUE(built) << built.error();
    auto* dav = dynamic_cast<WebdavBackend*>(built->get());
    EXPECT_EQ(dav->base_url(), c.base_url) << c.url;
    EXPECT_EQ(dav->base_path(), c.base_path) << c.url;
  }
}

TEST(MakeBackend, CertificateChecksFollowTheSetting) {
  auto checked = build(with(ipc::WebdavBackend{"https://h/dav", "u"}, false));
  EXPECT_FALSE(dynamic_cast<WebdavBackend*>(checked->get())->agent().skips_cert_verify());
  auto skipped = build(with(ipc::WebdavBackend{"https://h/dav", "u"}, true));
  EXPECT_TRUE(dynamic_cast<WebdavBackend*>(skipped->get())->agent().skips_cert_verify());
  auto s3 = build(with(ipc::S3Backend{"https://s3.example", "r", "b", "", "AK", true}, true));
  ASSERT_TRUE(s3);
  EXPECT_TRUE(dynamic_cast<S3Backend*>(s3->get())->agent().skips_cert_verify());
}

TEST(MakeBackend, S3EndpointFaultsAreFatalUserTexts) {
  struct Case {
    ipc::S3Backend config;
    std::string error;
  };
  const Case cases[] = {
      {{"ftp://s3.example", "r", "b", "", "AK", true},
       "远端格式不认识或服务返回异常（S3 端点无效: unsupported Url scheme）"},
      {{"http://10.0.0.5:9000", "r", "b", "", "AK", false},
       "远端格式不认识或服务返回异常（S3 端点无效: IP address endpoints need path-style addressing）"},
      {{"http://[::1]:9000", "r", "b", "", "AK", false},
       "远端格式不认识或服务返回异常（S3 端点无效: IP address endpoints need path-style addressing）"},
      {{"https://key:secret@s3.example", "r", "b", "", "AK", true},
       "S3 endpoint不能在地址里写用户名或密码（user:pass@），请分开填写"},
  };
  for (const auto& c : cases) EXPECT_EQ(build(with(c.config)).error(), c.error) << c.config.endpoint;
  auto not_url = build(with(ipc::S3Backend{"not a url", "r", "b", "", "AK", true}));
  ASSERT_FALSE(not_url);
  EXPECT_TRUE(not_url.error().starts_with("远端格式不认识或服务返回异常（S3 端点无效: ")) << not_url.error();
  auto trimmed = build(with(ipc::S3Backend{"  http://127.0.0.1:9000  ", "r", " b ", "", "AK", true}));
  ASSERT_TRUE(trimmed) << trimmed.error();
  EXPECT_EQ(dynamic_cast<S3Backend*>(trimmed->get())->bucket_url(), "http://127.0.0.1:9000/b/");
}

}  // namespace
}  // namespace drel::sync
