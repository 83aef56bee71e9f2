/*
 * Checks the parts of the service client that work without a connection: query encoding, the
 * client headers, JSON body parsing and host extraction, each on fixed inputs with exact results.
 */
#include "drel-sync/net/official/service_client.h"

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

TEST(FormEncodeQuery, KeepsTheFormAlphabetAndEscapesEverythingElse) {
  // The literal "+" has to come out as "%2B", because a bare "+" stands for a space in form
  // encoding.
  EXPECT_EQ(form_encode_query({{"prefix", "drelinput-sync/v1/a b"}, {"after", "x*y~z+中"}}),
            "prefix=drelinput-sync%2Fv1%2Fa+b&after=x*y%7Ez%2B%E4%B8%AD");
  EXPECT_EQ(form_encode_query({{"key", "A.z_0-9"}}), "key=A.z_0-9");
  EXPECT_EQ(form_encode_query({}), "");
}

TEST(ClientHeaders, NameThePlatformVersionAndFormatLevel) {
  std::vector<HttpHeader> headers;
  add_client_headers(headers);
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0].name, "X-Drel-Client");
  // Pins the literal value, so a change of the client version or platform text needs a change here
  // as well.
  EXPECT_EQ(headers[0].value, "windows/0.136.0");
  EXPECT_EQ(headers[1].name, "X-Drel-Format-Level");
  EXPECT_EQ(headers[1].value, "2");
}

TEST(ParseJsonBody, MalformedReplyIsTransientWithoutQuotingIt) {
  // The closing brace is missing on purpose: the parser's own message becomes part of the error
  // text, which must not repeat the body's contents.
  auto bad = parse_json_body(utils::as_bytes("{\"token\": \"secret-value\""), "官方同步 用量");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, StorageError::Kind::Transient);
  EXPECT_TRUE(bad.error().text.starts_with("官方同步 用量: 响应解析失败: ")) << bad.error().text;
  EXPECT_EQ(bad.error().text.find("secret-value"), std::string::npos);
  EXPECT_TRUE(parse_json_body(utils::as_bytes(R"({"a":1,"a":2})"), "c"));  // the last member counts
}

TEST(ParseHostPort, LowerCasesTheHostAndFillsTheSchemeDefault) {
  EXPECT_EQ(parse_host_port(" HTTPS://API.Example.COM/v1 "), (HostPort{"api.example.com", 443}));
  EXPECT_EQ(parse_host_port("http://h:8080/"), (HostPort{"h", 8080}));
  EXPECT_EQ(parse_host_port("wss://h"), (HostPort{"h", 443}));
  EXPECT_EQ(parse_host_port("ws://h"), (HostPort{"h", 80}));
  EXPECT_EQ(parse_host_port("ftp://u:p@h"), (HostPort{"h", 21}));
  // The scheme has no default port, so the port comes from the URL alone; the next case leaves it
  // unset.
  EXPECT_EQ(parse_host_port("gopher://h:8080"), (HostPort{"h", 8080}));
  EXPECT_EQ(parse_host_port("gopher://h"), (HostPort{"h", std::nullopt}));
  EXPECT_EQ(parse_host_port("http://[::1]:9/"), (HostPort{"[::1]", 9}));
  EXPECT_EQ(parse_host_port("mailto:someone@example.com"), (HostPort{"", std::nullopt}));
  EXPECT_EQ(parse_host_port("not a url"), std::nullopt);
  EXPECT_EQ(parse_host_port("https://h:99999/"), std::nullopt);
  // A web URL with an empty authority is refused, whereas "mailto:" above parses to an empty host.
  EXPECT_EQ(parse_host_port("https:///path"), std::nullopt);
}

}  // namespace
}  // namespace drel::sync
