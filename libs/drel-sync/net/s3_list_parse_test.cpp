#include "drel-sync/net/s3_list_parse.h"

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

TEST(ParseS3ListPage, ReadsContentsTokensAndTruncation) {
  auto page = parse_s3_list_page(
      R"(<?xml version="1.0"?><ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>b</Name>)"
      R"(<MaxKeys>1000</MaxKeys><IsTruncated>true</IsTruncated><NextContinuationToken>tok</NextContinuationToken>)"
      R"(<Contents><Key>p/a%20b</Key><LastModified>2024-01-02T03:04:05.000Z</LastModified><ETag>&quot;e&quot;</ETag>)"
      R"(<Size>+7</Size><Owner><ID>i</ID><DisplayName>d</DisplayName></Owner><StorageClass>STANDARD</StorageClass></Contents>)"
      R"(<CommonPrefixes><Prefix>p/</Prefix></CommonPrefixes></ListBucketResult>)");
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->contents.size(), 1u);
  EXPECT_EQ(page->contents[0].key, "p/a%20b");
  EXPECT_EQ(page->contents[0].size, 7u);
  EXPECT_EQ(page->contents[0].last_modified, "2024-01-02T03:04:05.000Z");
  EXPECT_EQ(page->next_continuation_token, "tok");
  EXPECT_TRUE(page->is_truncated);
}

TEST(ParseS3ListPage, StrictAboutRequiredFields) {
  const std::pair<const char*, const char*> cases[] = {
      {"<ListBucketResult><Contents><Key>a</Key><LastModified>t</LastModified><Size>1</Size></Contents></"
       "ListBucketResult>",
       "missing field `ETag` in Contents"},
      {"<ListBucketResult><Contents><Key>a</Key><LastModified>t</LastModified><ETag>e</ETag><Size>x</Size></Contents></"
       "ListBucketResult>",
       "invalid value for `Size`: not an unsigned integer"},
      {"<ListBucketResult><Contents><Key>a</Key><Key>b</Key><LastModified>t</LastModified><ETag>e</ETag><Size>1</"
       "Size></Contents></ListBucketResult>",
       "duplicate field `key`"},
      {"<ListBucketResult><CommonPrefixes></CommonPrefixes></ListBucketResult>",
       "missing field `Prefix` in CommonPrefixes"},
      {"<ListBucketResult><MaxKeys>many</MaxKeys></ListBucketResult>",
       "invalid value for `MaxKeys`: not an unsigned integer"},
      {"<html><body>Sign in to the network</body></html>", "root element is not `ListBucketResult`"},
      {"<Error><Code>AccessDenied</Code></Error>", "root element is not `ListBucketResult`"},
      {"", "no element found at line 1 column 0"},
  };
  for (auto [doc, error] : cases) {
    auto page = parse_s3_list_page(doc);
    ASSERT_FALSE(page) << doc;
    EXPECT_EQ(page.error(), error);
  }
}

constexpr const char* kContents =
    "<Contents><Key>a</Key><LastModified>t</LastModified><ETag>e</ETag><Size>1</Size></Contents>";

std::string in_page(const std::string& inner) { return "<ListBucketResult>" + inner + "</ListBucketResult>"; }

// The root and 31 elements below it read; one more level is a malformed page.
TEST(ParseS3ListPage, ElementsNestThirtyTwoDeepAndNoDeeper) {
  auto below_root = [](int levels) {
    std::string open, close;
    for (int i = 0; i < levels; ++i) {
      open += "<x>";
      close += "</x>";
    }
    return in_page(std::string(kContents) + open + close);
  };
  auto page = parse_s3_list_page(below_root(31));
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->contents.size(), 1u);
  auto deep = parse_s3_list_page(below_root(32));
  ASSERT_FALSE(deep);
  EXPECT_TRUE(deep.error().starts_with("element nested deeper than 32 at line 1 column ")) << deep.error();
}

TEST(ParseS3ListPage, APageOfCountlessElementsReadsAsItsObjects) {
  std::string filler;
  for (int i = 0; i < 300000; ++i) filler += "<x/>";
  auto page = parse_s3_list_page(in_page(filler + kContents + "<Contents><Key>b</Key>" + filler +
                                         "<LastModified>t</LastModified><ETag>e</ETag><Size>2</Size></Contents>"));
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->contents.size(), 2u);
  EXPECT_EQ(page->contents[1].key, "b");
  EXPECT_EQ(page->contents[1].size, 2u);

  std::string names;
  for (int i = 0; i < 300000; ++i) names += "<x" + std::to_string(i) + "/>";
  auto refused = parse_s3_list_page(in_page(kContents + names));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("document needs more than ")) << refused.error();
}

// The first fault of the page counts, and a fault of the document itself before it.
TEST(ParseS3ListPage, TheFirstFaultCountsAndTheDocumentsOwnFirst) {
  const std::pair<std::string, std::string> cases[] = {
      {in_page("<Contents><Key>a</Key></Contents><MaxKeys>x</MaxKeys>"), "missing field `LastModified` in Contents"},
      {in_page("<MaxKeys>x</MaxKeys><Contents></Contents>"), "invalid value for `MaxKeys`: not an unsigned integer"},
      {"<ListBucketResult><MaxKeys>x</MaxKeys><a></b>", "mismatched tag at line 1 column 43"},
  };
  for (const auto& [doc, error] : cases) {
    auto page = parse_s3_list_page(doc);
    ASSERT_FALSE(page) << doc;
    EXPECT_EQ(page.error(), error);
  }
}

}  // namespace
}  // namespace drel::sync
