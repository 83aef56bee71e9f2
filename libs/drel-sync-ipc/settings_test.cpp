/*
 * Checks reading, writing and validating of sync settings through the public functions, feeding
 * JSON texts and hand-built structs. The reading tests go through small helpers that parse a text
 * and hand over the value without a Document. The validation tests compare complete user texts, so
 * a change of wording or of the order of checks shows up here. Tables of addresses pin down which
 * hosts may be reached over plain http.
 */
#include "drel-sync-ipc/settings.h"

#include <gtest/gtest.h>

namespace drel::ipc {
namespace {

using utils::json::Value;

// Dereferences the result unchecked, so a text given here must be valid JSON without repeated
// keys. The value is a temporary in most calls, which is fine because the structs read from it own
// their strings.
Value parse(std::string_view text) { return *utils::json::parse_strict(text); }

std::expected<SyncSettings, std::string> read(std::string_view text) { return read_sync_settings(parse(text)); }

TEST(SyncSettings, EmptyObjectReadsAsDefaults) {
  auto s = read("{}");
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(s->enabled);
  EXPECT_FALSE(s->backend);
  EXPECT_EQ(s->interval_min, 15u);
  EXPECT_EQ(s->mode, SyncMode::Periodic);
  EXPECT_EQ(s->device_name, "");
  EXPECT_FALSE(s->skip_cert_verify);
  EXPECT_EQ(s->content, SyncContent{});
}

// One key switched off must leave the other five on. The misspelt "theme" is an unknown key and so
// changes nothing.
TEST(SyncSettings, ContentKeysDefaultOnOneByOne) {
  auto s = read(R"({"content":{"themes":false}})");
  ASSERT_TRUE(s);
  SyncContent want;
  want.themes = false;
  EXPECT_EQ(s->content, want);
  auto unknown = read(R"({"content":{"theme":false}})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->content, SyncContent{});
}

TEST(SyncSettings, ModeTexts) {
  EXPECT_EQ(read(R"({"mode":"realtime"})")->mode, SyncMode::Realtime);
  EXPECT_EQ(read(R"({"mode":"manual"})")->mode, SyncMode::Manual);
  // Mode texts are matched with their case, so "Manual" falls back to periodic like any unknown
  // text.
  EXPECT_EQ(read(R"({"mode":"Manual"})")->mode, SyncMode::Periodic);
  EXPECT_EQ(read(R"({"mode":""})")->mode, SyncMode::Periodic);
  // Null is a wrong type rather than an absent key, so the whole read fails.
  EXPECT_FALSE(read(R"({"mode":null})"));
}

// The numbers probe the edges of a 32-bit unsigned value: 4294967296 is one too many and
// 4294967295 just fits. 15.0 is refused although it is whole, being written as a floating-point
// number.
TEST(SyncSettings, RefusesWrongTypes) {
  for (const char* text :
       {R"({"interval_min":15.0})", R"({"interval_min":-1})", R"({"interval_min":null})",
        R"({"interval_min":4294967296})", R"({"enabled":null})", R"({"enabled":1})", R"({"device_name":5})",
        R"({"content":[]})", R"({"backend":"webdav"})", R"({"content":{"stats":null}})", "[]"}) {
    EXPECT_FALSE(read(text)) << text;
  }
  // Zero is outside the permitted interval, yet it reads well: the range belongs to
  // validate_settings.
  EXPECT_EQ(read(R"({"interval_min":0})")->interval_min, 0u);
  EXPECT_EQ(read(R"({"interval_min":4294967295})")->interval_min, 4294967295u);
}

TEST(SyncSettings, UnknownKeysOfAnyShapeAreSkipped) {
  auto s = read(R"({"future":{"deep":[1,2,{"x":null}]},"enabled":true,"type":"settings"})");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->enabled);
}

TEST(Backend, ReadsEachKind) {
  auto none = read(R"({"backend":null})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->backend);

  // The tag stands between the other keys here, showing that its position does not matter when
  // reading.
  auto webdav = read_backend(parse(R"({"user":"u","type":"webdav","url":"https://x"})"));
  ASSERT_TRUE(webdav);
  EXPECT_EQ(*webdav, (Backend{WebdavBackend{"https://x", "u"}}));
  auto no_user = read_backend(parse(R"({"type":"webdav","url":"https://x"})"));
  ASSERT_FALSE(no_user);
  EXPECT_NE(no_user.error().find("missing field `user`"), std::string::npos);

  auto s3 = read_backend(parse(R"({"type":"s3","endpoint":"e","bucket":"b","access_key_id":"k"})"));
  ASSERT_TRUE(s3);
  EXPECT_EQ(*s3, (Backend{S3Backend{"e", "", "b", "", "k", false}}));

  auto official = read_backend(parse(R"({"type":"official"})"));
  ASSERT_TRUE(official);
  EXPECT_EQ(*official, (Backend{OfficialBackend{}}));

  // A missing tag or one that isn't text is an error; only a text naming no known kind gives the
  // unknown backend.
  EXPECT_FALSE(read_backend(parse(R"({"url":"x"})")));
  EXPECT_FALSE(read_backend(parse(R"({"type":7})")));
}

// In the second text the numeric "endpoint" would fail as "s3", but the capital letter makes the
// kind unknown and the key is never read.
TEST(Backend, UnknownKindsKeepNothingAndWriteBackAsUnknown) {
  for (const char* text :
       {R"({"type":"ftp","host":{"a":[1]}})", R"({"type":"S3","endpoint":5})", R"({"type":"WEBDAV"})"}) {
    auto b = read_backend(parse(text));
    ASSERT_TRUE(b) << text;
    EXPECT_TRUE(b->is_unknown());
    EXPECT_EQ(utils::json::dump_compact(write_backend(*b)), R"({"type":"unknown"})");
  }
}

// The texts are compared whole, so both the order of the keys and the presence of empty or false
// values are fixed.
TEST(Backend, WrittenFormHasEveryKeyInOrder) {
  EXPECT_EQ(
      utils::json::dump_compact(write_backend(Backend{S3Backend{"e", "", "b", "", "k", false}})),
      R"({"type":"s3","endpoint":"e","region":"","bucket":"b","prefix":"","access_key_id":"k","path_style":false})");
  EXPECT_EQ(utils::json::dump_compact(write_backend(Backend{WebdavBackend{"u1", "u2"}})),
            R"({"type":"webdav","url":"u1","user":"u2"})");
  EXPECT_EQ(utils::json::dump_compact(write_backend(Backend{OfficialBackend{"i", "a"}})),
            R"({"type":"official","account_id":"i","account":"a"})");
}

// The fields set here differ from their defaults, so a key lost in writing would come back as its
// default and break the equality.
TEST(SyncSettings, WrittenFormReadsBack) {
  SyncSettings s;
  s.enabled = true;
  s.backend = Backend{S3Backend{"e", "r", "b", "p", "k", true}};
  s.interval_min = 30;
  s.mode = SyncMode::Manual;
  s.device_name = "书房";
  s.content.stats = false;
  auto back = read_sync_settings(Value::parse(utils::json::dump_compact(write_sync_settings(s))));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

// Leaves the interval and device name at their valid defaults, so that only the backend can make
// validation fail.
SyncSettings with_backend(Backend backend, bool enabled = true) {
  SyncSettings s;
  s.enabled = enabled;
  s.backend = std::move(backend);
  return s;
}

std::optional<std::string> webdav(std::string url) {
  return validate_settings(with_backend(Backend{WebdavBackend{url, "u"}}));
}

TEST(ValidateSettings, IntervalAndDeviceName) {
  SyncSettings s;
  s.interval_min = 0;
  // This name is too long as well: 195 one-byte characters. The interval text expected next shows
  // that the interval is checked first.
  s.device_name = std::string(65 * 3, 'x');
  EXPECT_EQ(validate_settings(s), "同步间隔须在 1 到 1440 分钟之间");
  s.interval_min = 1440;
  EXPECT_EQ(validate_settings(s), "设备名不能超过 64 个字符");
  s.interval_min = 1441;
  EXPECT_EQ(validate_settings(s), "同步间隔须在 1 到 1440 分钟之间");
  s.interval_min = 1;
  s.device_name.clear();
  // Each of these characters takes three bytes in UTF-8. The 64 of them make 192 bytes and still
  // pass, so the limit counts characters, and the 65th breaks it.
  for (int i = 0; i < 64; ++i) s.device_name += "字";
  EXPECT_EQ(validate_settings(s), std::nullopt);
  s.device_name += "字";
  EXPECT_EQ(validate_settings(s), "设备名不能超过 64 个字符");
}

TEST(ValidateSettings, BackendPresence) {
  SyncSettings s;
  EXPECT_EQ(validate_settings(s), std::nullopt);
  s.enabled = true;
  EXPECT_EQ(validate_settings(s), "启用同步前须先配置存储后端");
  // Sync is off here, yet the unknown backend is still refused.
  EXPECT_EQ(validate_settings(with_backend(Backend{UnknownBackend{}}, false)),
            "这种存储类型需要更新版本的岚墨输入法，请升级，或重新配置存储");
  // An account_id of blanks counts as none, whereas the next case shows that the account text may
  // be empty.
  EXPECT_EQ(validate_settings(with_backend(Backend{OfficialBackend{"  ", "a"}})), "请先登录岚墨账号");
  EXPECT_EQ(validate_settings(with_backend(Backend{OfficialBackend{"id", ""}})), std::nullopt);
}

// Besides the private ranges and their borders, such as 172.31 against 172.32, the table shows
// that credentials are refused even with https to a private host, that "@" in a path is harmless,
// and that only a literal ? or # is refused, not the escaped %3F.
TEST(ValidateSettings, WebdavUrls) {
  EXPECT_EQ(webdav(" "), "WebDAV 地址不能为空");
  EXPECT_EQ(webdav("HTTPS://dav.example.com"), "WebDAV 地址须以 http:// 或 https:// 开头");
  EXPECT_EQ(webdav("  https://dav.example.com/dav  "), std::nullopt);
  const std::string plain = "WebDAV 地址使用明文 http 会泄露凭据，请改用 https（仅本机或私网地址允许 http）";
  const std::string userinfo = "WebDAV 地址不能在地址里写用户名或密码（user:pass@），请分开填写";
  struct Case {
    const char* url;
    std::optional<std::string> want;
  } cases[] = {
      {"http://192.168.1.20:5005/dav", std::nullopt},
      {"http://203.0.113.7/dav", plain},
      {"http://[::1]:8080/dav", std::nullopt},
      {"http://LOCALHOST:8080", std::nullopt},
      {"http://172.31.0.2/", std::nullopt},
      {"http://172.32.0.2/", plain},
      {"http://[fd12::5]/", std::nullopt},
      {"http://[fe80::1]/", std::nullopt},
      {"http://[2001:db8::5]/", plain},
      {"http://169.254.3.4/", std::nullopt},
      {"http://127.0.0.1/", std::nullopt},
      {"http://dav.example.com/", plain},
      {"http:///", plain},
      {"https://user:pw@10.0.0.5/dav", userinfo},
      {"http://10.0.0.5/a@b", std::nullopt},
      {"http://256.1.1.1/", plain},
      {"https://dav.example.com/dav?x=1", "WebDAV 地址不能包含 ? 或 #"},
      {"https://dav.example.com/dav#top", "WebDAV 地址不能包含 ? 或 #"},
      {"https://dav.example.com/dav/?", "WebDAV 地址不能包含 ? 或 #"},
      {"https://dav.example.com/My Sync/%3F", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(webdav(c.url), c.want) << c.url;
}

// libcurl reads a dotted part with a leading zero as octal and "0x" as hex, and takes fewer
// than four parts: only the plain form may count as a private address.
TEST(ValidateSettings, AddressesTheClientCouldReadAnotherWayAreNotPrivate) {
  // Each refused form fails at its own point of parse_ipv4: "0177" has four digits, "0x0a" has no
  // dot after its first digit, "10.1" ends too early, "10..0.5" has an empty part, and "10.0.0.5."
  // has text left over. None is an IPv6 address either, so all of them count as public.
  const std::string plain = "WebDAV 地址使用明文 http 会泄露凭据，请改用 https（仅本机或私网地址允许 http）";
  struct Case {
    const char* url;
    std::optional<std::string> want;
  } cases[] = {
      {"http://010.0.0.5/dav", plain},  // 8.0.0.5
      {"http://0177.0.0.1/", plain},    // 127.0.0.1, but not by the plain reading
      {"http://10.0.0.05/", plain},
      {"http://192.168.010.1/", plain},
      {"http://10.00.0.5/", plain},
      {"http://0x0a.0.0.5/", plain},
      {"http://0xa000005/", plain},
      {"http://167772165/", plain},  // 10.0.0.5 as one number
      {"http://10.1/", plain},
      {"http://10.0.5/", plain},
      {"http://10.0.0.5./", plain},
      {"http://.10.0.0.5/", plain},
      {"http://10..0.5/", plain},
      {"http://[::ffff:010.0.0.5]/", plain},
      {"http://10.0.0.0/", std::nullopt},  // a lone zero is plain decimal
      {"http://10.0.0.5:8080/dav", std::nullopt},
      {"http://127.0.0.1/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(webdav(c.url), c.want) << c.url;
}

// An endpoint without a scheme is accepted, and the bucket and key id are looked at only once the
// endpoint has passed.
TEST(ValidateSettings, S3Checks) {
  auto s3 = [](std::string endpoint, std::string bucket, std::string key) {
    return validate_settings(with_backend(Backend{S3Backend{endpoint, "", bucket, "", key, false}}));
  };
  EXPECT_EQ(s3("", "b", "k"), "S3 endpoint 不能为空");
  EXPECT_EQ(s3("10.0.0.5:9000", "b", "k"), std::nullopt);
  EXPECT_EQ(s3("http://s3.example.com", "b", "k"),
            "S3 endpoint使用明文 http 会泄露凭据，请改用 https（仅本机或私网地址允许 http）");
  EXPECT_EQ(s3("https://s3.example.com", " ", "k"), "S3 bucket 不能为空");
  EXPECT_EQ(s3("https://s3.example.com", "b", ""), "S3 access key id 不能为空");
  // For S3 no scheme is demanded, so it is the credentials and not "ftp" that get this address
  // refused.
  EXPECT_EQ(s3("ftp://a:b@host", "b", "k"), "S3 endpoint不能在地址里写用户名或密码（user:pass@），请分开填写");
}

}  // namespace
}  // namespace drel::ipc
