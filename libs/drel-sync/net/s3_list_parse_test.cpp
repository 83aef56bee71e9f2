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

}  // namespace
}  // namespace drel::sync
