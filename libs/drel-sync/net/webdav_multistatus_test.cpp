/*
 * Checks the reply parsers on small hand-built documents, along with the text helpers they lean
 * on: log quoting, percent coding and URL splitting. The cases cover what is kept, what is dropped
 * and which error wins when a document is both malformed and of the wrong kind. No server is
 * involved; two helpers build the XML, one a response with a chosen name prefix, the other a nest
 * of a given depth.
 */
#include "drel-sync/net/webdav_multistatus.h"

#include <gtest/gtest.h>

#include "drel-sync/net/percent_encoding.h"
#include "drel-sync/net/webdav_url.h"

namespace drel::sync {
namespace {

// The caller includes the colon in `ns`, so "D:" yields D:href and an empty string yields plain
// href.
std::string response(const std::string& ns, const std::string& href, const std::string& props) {
  return "<" + ns + "response><" + ns + "href>" + href + "</" + ns + "href><" + ns + "propstat><" + ns + "prop>" +
         props + "</" + ns + "prop></" + ns + "propstat></" + ns + "response>";
}

TEST(ParseMultistatus, ReadsHrefsInAnyPrefixAndCaseAndMapsThemBelowTheBase) {
  // Only D and x are declared; the d: response still reads because names are compared without
  // resolving their prefixes.
  std::string doc = R"(<?xml version="1.0"?><D:multistatus xmlns:D="DAV:" xmlns:x="urn:x">)" +
                    response("D:", "https://h.example/dav/Drel/", "<D:resourcetype><D:collection/></D:resourcetype>") +
                    response("d:", "/dav/Drel/a%20b/%E4%B8%AD.txt", "<d:getcontentlength>+12</d:getcontentlength>") +
                    response("x:", "/dav/Drel/sub/", "") +
                    response("", "/dav/Drel/neg",
                             "<getcontentlength>-5</getcontentlength><getlastmodified>nonsense</getlastmodified>") +
                    response("D:", "/dav/Drelx/outside", "") + "</D:multistatus>";
  auto parsed = parse_multistatus(doc, "dav/Drel");
  ASSERT_TRUE(parsed) << parsed.error().text;
  ASSERT_EQ(parsed->responses.size(), 4u);
  EXPECT_EQ(parsed->responses[0], (DavResponse{"", 0, std::nullopt, true}));
  // "+12" is a valid size, and the escapes decode to a space and one three-byte character.
  EXPECT_EQ(parsed->responses[1], (DavResponse{"a b/中.txt", 12, std::nullopt, false}));
  EXPECT_EQ(parsed->responses[2], (DavResponse{"sub", 0, std::nullopt, true}));  // trailing "/" marks a folder
  // "-5" is no unsigned decimal and falls back to 0; the unreadable date leaves `modified` unset.
  EXPECT_EQ(parsed->responses[3], (DavResponse{"neg", 0, std::nullopt, false}));
  // The fifth response still counts as closed. Its path dav/Drelx starts with the base text, but
  // the next character is x and not a slash, so it is outside.
  EXPECT_EQ(parsed->closed, 5u);
  EXPECT_EQ(parsed->outside, 1u);
}

TEST(ParseMultistatus, BrokenDocumentsAreFatal) {
  // In order: unclosed, undefined entity, empty, mismatched tags, then two well-formed documents
  // whose root is not multistatus.
  for (const char* doc : {"<multistatus><response>", "<a>&nosuch;</a>", "", "<a></b>",
                          "<html><body>Login</body></html>", "<d:error xmlns:d=\"DAV:\"/>"}) {
    auto parsed = parse_multistatus(doc, "");
    ASSERT_FALSE(parsed) << doc;
    EXPECT_EQ(parsed.error().kind, StorageError::Kind::Fatal);
    EXPECT_TRUE(parsed.error().text.starts_with("PROPFIND 响应解析失败: ")) << parsed.error().text;
  }
}

TEST(ParseMultistatus, AFaultInTheDocumentCountsBeforeWhatItsTagsSay) {
  // The second page has the wrong root too, yet its missing end tag is what gets reported; the
  // third shows that a response read in full does not rescue an unclosed document.
  const struct {
    const char* doc;
    const char* error;  // after the prefix; empty: the reader's description of the fault
  } cases[] = {
      {"<html><body>Login</body></html>", "root element is not `multistatus`"},
      {"<html><body>Login</body>", ""},
      {"<multistatus><response><href>/a</href></response>", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_multistatus(c.doc, "");
    ASSERT_FALSE(parsed) << c.doc;
    std::string detail = parsed.error().text.substr(std::string_view("PROPFIND 响应解析失败: ").size());
    // Reader faults carry a position and the root complaint does not, so looking for it tells the
    // two apart without pinning the XML library's wording.
    if (*c.error != 0)
      EXPECT_EQ(detail, c.error);
    else
      EXPECT_NE(detail.find(" at line "), std::string::npos) << detail;
  }
}

TEST(ParseMultistatus, RefusesExternalEntitiesWithoutFetchingThem) {
  std::string doc = R"(<?xml version="1.0"?><!DOCTYPE m [<!ENTITY x SYSTEM "file:///etc/passwd">]>)"
                    R"(<multistatus><response><href>/&x;</href></response></multistatus>)";
  auto parsed = parse_multistatus(doc, "");
  // A refusal and a successful read both pass; what must not happen is the file's content reaching
  // a key, for which "root" stands.
  if (parsed) {
    for (const auto& r : parsed->responses) EXPECT_EQ(r.key.find("root"), std::string::npos);
  }
}

TEST(ParseQuotaReply, NeedsAUsableUsedFigure) {
  auto q = parse_quota_reply(
      "<m><quota-used-bytes> 10 </quota-used-bytes><quota-available-bytes>x</quota-available-bytes></m>");
  ASSERT_TRUE(q);
  // The padding is trimmed, and an unusable available figure only leaves its own field empty.
  EXPECT_EQ(*q, (StorageQuota{10, std::nullopt, std::nullopt}));
  EXPECT_EQ(parse_quota_reply("<m><quota-available-bytes>5</quota-available-bytes></m>"), std::nullopt);
  // The value exceeds the 64-bit maximum of 18446744073709551615, so it is unusable.
  EXPECT_EQ(parse_quota_reply("<m><quota-used-bytes>99999999999999999999</quota-used-bytes></m>"), std::nullopt);
  // Digits met before the document breaks off do not count.
  EXPECT_EQ(parse_quota_reply("<m><quota-used-bytes>1"), std::nullopt);
}

std::string wrapped(int levels, const std::string& inner) {
  std::string doc = inner;
  for (int i = 0; i < levels; ++i) doc = "<x>" + doc + "</x>";
  return doc;
}

// The root, a response, its href and 29 elements around it read; one more level does not.
TEST(ParseMultistatus, ElementsNestThirtyTwoDeepAndNoDeeper) {
  auto reply = [](int levels) {
    return "<multistatus><response>" + wrapped(levels, "<href>/a</href>") + "</response></multistatus>";
  };
  // 29 wrappers plus multistatus, response and href make 32 open elements; with 30 the href is the
  // 33rd.
  auto read = parse_multistatus(reply(29), "");
  ASSERT_TRUE(read) << read.error().text;
  ASSERT_EQ(read->responses.size(), 1u);
  EXPECT_EQ(read->responses[0].key, "a");
  auto deep = parse_multistatus(reply(30), "");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, StorageError::Kind::Fatal);
  EXPECT_TRUE(deep.error().text.starts_with("PROPFIND 响应解析失败: element nested deeper than 32 at line 1 column "))
      << deep.error().text;
}

TEST(ParseQuotaReply, ElementsNestThirtyTwoDeepAndNoDeeper) {
  const std::string figure = "<quota-used-bytes>10</quota-used-bytes>";
  // The figure itself is the 32nd element here; past the limit the reader's error turns into an
  // absent quota.
  EXPECT_EQ(parse_quota_reply(wrapped(31, figure)), (StorageQuota{10, std::nullopt, std::nullopt}));
  EXPECT_EQ(parse_quota_reply(wrapped(32, figure)), std::nullopt);
}

TEST(QuotedForLog, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quoted_for_log("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u{1}\"");
}

TEST(KeyEncoding, EncodesPiecesAndDecodesLossily) {
  EXPECT_EQ(encode_key_path("drelinput-sync/v1/a b/中"), "drelinput-sync/v1/a%20b/%E4%B8%AD");
  // Empty pieces keep their slashes, so the key's shape survives.
  EXPECT_EQ(encode_key_path("a//b/"), "a//b/");
  EXPECT_EQ(percent_decode_lossy("%E4%B8%AD%zz%"), "中%zz%");
  // A lone 0xFF byte is not UTF-8 and becomes U+FFFD.
  EXPECT_EQ(percent_decode_lossy("%FF"), "\xEF\xBF\xBD");
  // Form decoding turns a bare plus into a space, while an escaped one stays a plus.
  EXPECT_EQ(form_decode_lossy("a+b%2Bc"), "a b+c");
}

TEST(WebdavUrl, PathAfterOriginAndHost) {
  EXPECT_EQ(path_after_origin("https://h:8080/dav/x?q=1"), "/dav/x?q=1");
  EXPECT_EQ(path_after_origin("https://h"), "");
  EXPECT_EQ(path_after_origin("/plain/path"), "/plain/path");
  EXPECT_EQ(url_host("https://[::1]:8443/dav"), "::1");
  EXPECT_EQ(url_host("not a url"), "");
  EXPECT_EQ(normalize_webdav_url(" https://dav.jianguoyun.com/dav/ "), "https://dav.jianguoyun.com/dav/DrelInput");
  EXPECT_EQ(normalize_webdav_url("https://other.example/dav/"), "https://other.example/dav");
}

}  // namespace
}  // namespace drel::sync
