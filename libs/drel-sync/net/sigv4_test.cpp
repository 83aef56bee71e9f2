#include "drel-sync/net/sigv4.h"

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

// AWS's published example of a presigned GET (S3 documentation, "Authenticating Requests:
// Using Query Parameters").
TEST(SigV4, MatchesAwsPublishedPresignedGetExample) {
  PresignInput in;
  in.method = "GET";
  in.host = "examplebucket.s3.amazonaws.com";
  in.canonical_uri = "/test.txt";
  in.region = "us-east-1";
  in.service = "s3";
  in.access_key_id = "AKIAIOSFODNN7EXAMPLE";
  in.secret_access_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  in.unix_time = 1369353600;  // 2013-05-24T00:00:00Z
  in.expires_seconds = 86400;
  EXPECT_EQ(presign_query(in),
            "X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(SigV4, SortsEncodedListingParametersBeforeTheAmzOnes) {
  PresignInput in;
  in.method = "GET";
  in.host = "127.0.0.1:9000";
  in.canonical_uri = "/bucket/";
  in.query = {{"prefix", "a b/+"}, {"list-type", "2"}, {"continuation-token", "x=y"}};
  in.region = "us-east-1";
  in.service = "s3";
  in.access_key_id = "AK";
  in.secret_access_key = "SK";
  in.unix_time = 0;
  std::string q = presign_query(in);
  EXPECT_TRUE(q.starts_with("X-Amz-Algorithm=")) << q;
  EXPECT_NE(q.find("&X-Amz-Expires=3600&"), std::string::npos);
  EXPECT_NE(q.find("&continuation-token=x%3Dy&list-type=2&prefix=a%20b%2F%2B&X-Amz-Signature="), std::string::npos)
      << q;
}

}  // namespace
}  // namespace drel::sync
