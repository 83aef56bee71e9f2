#include "drel-sync/net/s3_backend.h"

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

class FixedClock : public platform::Clock {
 public:
  std::chrono::system_clock::time_point now_wall() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1704164645));
  }
  std::chrono::steady_clock::time_point now_steady() const override { return {}; }
};

std::unique_ptr<S3Backend> backend(std::string endpoint, bool path_style, std::string prefix = "") {
  static FixedClock clock;
  S3Config c;
  c.endpoint = std::move(endpoint);
  c.bucket = "my-bucket";
  c.prefix = std::move(prefix);
  c.access_key_id = "AK";
  c.path_style = path_style;
  c.secret_access_key = "SK";
  c.clock = &clock;
  c.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  auto made = new_s3_backend(std::move(c));
  EXPECT_TRUE(made) << made.error().text;
  return made ? std::move(*made) : nullptr;
}

TEST(S3Backend, BucketUrlInBothAddressingStyles) {
  EXPECT_EQ(backend("https://s3.example.com", true)->bucket_url(), "https://s3.example.com/my-bucket/");
  EXPECT_EQ(backend("https://s3.example.com/base///", true)->bucket_url(), "https://s3.example.com/base/my-bucket/");
  EXPECT_EQ(backend("https://s3.example.com/base//", false)->bucket_url(), "https://my-bucket.s3.example.com/base/");
  EXPECT_EQ(backend("http://s3.localhost:9000", false)->bucket_url(), "http://my-bucket.s3.localhost:9000/");
}

TEST(S3Backend, KeyPrefixIgnoresSlashesAtBothEnds) {
  EXPECT_EQ(backend("https://s", true, "/a/b/")->key_prefix(), "a/b/");
  EXPECT_EQ(backend("https://s", true, "a/b")->key_prefix(), "a/b/");
  EXPECT_EQ(backend("https://s", true, "///")->key_prefix(), "");
  EXPECT_EQ(backend("https://s", true, "")->key_prefix(), "");
}

TEST(S3Backend, ObjectUrlsAreEncodedAndSignedFreshWithAnHourOfValidity) {
  auto b = backend("https://s3.example.com", true, "pre");
  std::string url = b->signed_object_url("GET", "dir/a b+c/中");
  EXPECT_TRUE(url.starts_with("https://s3.example.com/my-bucket/pre/dir/a%20b%2Bc/%E4%B8%AD?")) << url;
  EXPECT_NE(url.find("X-Amz-Expires=3600"), std::string::npos);
  EXPECT_NE(url.find("X-Amz-Date=20240102T030405Z"), std::string::npos);
  EXPECT_NE(url.find("X-Amz-Credential=AK%2F20240102%2Fus-east-1%2Fs3%2Faws4_request"), std::string::npos)
      << "an empty region signs as us-east-1";
  EXPECT_NE(url.find("&X-Amz-Signature="), std::string::npos);
  EXPECT_EQ(url.find("SK"), std::string::npos);
}

TEST(S3Backend, NoRequestForQuotaOrAccountUsage) {
  auto b = backend("http://127.0.0.1:1", true);
  EXPECT_EQ(b->quota(), std::nullopt);
  EXPECT_EQ(b->account_usage(), std::nullopt);
  EXPECT_EQ(b->storage_dir_exists(), true);
  EXPECT_FALSE(b->wants_presign());
  EXPECT_EQ(b->agent().connections_opened(), 0u);
}

}  // namespace
}  // namespace drel::sync
