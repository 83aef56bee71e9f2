/*
 * Tests the S3 backend without a real store. One group checks the URLs built from a configuration,
 * using a fixed clock so that dates in the signature are predictable. The other replaces the
 * network with functions that return ready-made listing pages, to check that list stops at its
 * limits, on cancellation and on an oversized page. EndlessPager counts the pages it is asked for,
 * which shows where a listing stopped as well as how.
 */
#include "drel-sync/net/s3_backend.h"

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

class FixedClock : public platform::Clock {
 public:
  std::chrono::system_clock::time_point now_wall() const override {
    // 2024-01-02T03:04:05Z, which appears as 20240102T030405Z in the signed URL.
    return std::chrono::system_clock::time_point(std::chrono::seconds(1704164645));
  }
  std::chrono::steady_clock::time_point now_steady() const override { return {}; }
};

std::unique_ptr<S3Backend> backend(std::string endpoint, bool path_style, std::string prefix = "") {
  // The backend keeps a plain pointer to the clock, so the clock has to outlive it; static storage
  // ensures that.
  static FixedClock clock;
  S3Config c;
  c.endpoint = std::move(endpoint);
  c.bucket = "my-bucket";
  c.prefix = std::move(prefix);
  c.access_key_id = "AK";
  c.path_style = path_style;
  c.secret_access_key = "SK";
  c.clock = &clock;
  // Reports each variable as unset, so proxy settings on the machine running the tests have no
  // effect.
  c.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  auto made = new_s3_backend(std::move(c));
  EXPECT_TRUE(made) << made.error().text;
  return made ? std::move(*made) : nullptr;
}

TEST(S3Backend, BucketUrlInBothAddressingStyles) {
  EXPECT_EQ(backend("https://s3.example.com", true)->bucket_url(), "https://s3.example.com/my-bucket/");
  // Repeated trailing slashes collapse to one. Path style then appends the bucket to the path,
  // while virtual-host style puts it before the host.
  EXPECT_EQ(backend("https://s3.example.com/base///", true)->bucket_url(), "https://s3.example.com/base/my-bucket/");
  EXPECT_EQ(backend("https://s3.example.com/base//", false)->bucket_url(), "https://my-bucket.s3.example.com/base/");
  EXPECT_EQ(backend("http://s3.localhost:9000", false)->bucket_url(), "http://my-bucket.s3.localhost:9000/");
}

TEST(S3Backend, KeyPrefixIgnoresSlashesAtBothEnds) {
  EXPECT_EQ(backend("https://s", true, "/a/b/")->key_prefix(), "a/b/");
  EXPECT_EQ(backend("https://s", true, "a/b")->key_prefix(), "a/b/");
  // Slashes alone leave nothing, so keys then start directly under the bucket.
  EXPECT_EQ(backend("https://s", true, "///")->key_prefix(), "");
  EXPECT_EQ(backend("https://s", true, "")->key_prefix(), "");
}

TEST(S3Backend, ObjectUrlsAreEncodedAndSignedFreshWithAnHourOfValidity) {
  auto b = backend("https://s3.example.com", true, "pre");
  std::string url = b->signed_object_url("GET", "dir/a b+c/中");
  // The space, the plus and the three UTF-8 bytes of the last character are escaped, while slashes
  // stay as separators.
  EXPECT_TRUE(url.starts_with("https://s3.example.com/my-bucket/pre/dir/a%20b%2Bc/%E4%B8%AD?")) << url;
  EXPECT_NE(url.find("X-Amz-Expires=3600"), std::string::npos);
  EXPECT_NE(url.find("X-Amz-Date=20240102T030405Z"), std::string::npos);
  // The credential scope is the access key, date, region, service and a fixed ending, with its
  // slashes encoded as %2F.
  EXPECT_NE(url.find("X-Amz-Credential=AK%2F20240102%2Fus-east-1%2Fs3%2Faws4_request"), std::string::npos)
      << "an empty region signs as us-east-1";
  EXPECT_NE(url.find("&X-Amz-Signature="), std::string::npos);
  // The signature is lower-case hex, so an upper-case "SK" could only come from the secret itself.
  EXPECT_EQ(url.find("SK"), std::string::npos);
}

TEST(S3Backend, NoRequestForQuotaOrAccountUsage) {
  auto b = backend("http://127.0.0.1:1", true);
  EXPECT_EQ(b->quota(), std::nullopt);
  EXPECT_EQ(b->account_usage(), std::nullopt);
  EXPECT_EQ(b->storage_dir_exists(), true);
  EXPECT_FALSE(b->wants_presign());
  // Zero opened connections shows that the answers above came without contacting the endpoint.
  EXPECT_EQ(b->agent().connections_opened(), 0u);
}

// A store that answers every listing page with `per_page` new keys and a fresh cursor, up to
// `pages` pages; the flag, when given, is set while page `cancel_at` is answered.
struct EndlessPager {
  int per_page = 2;
  int pages = 1000;
  // Pages are numbered from 1, so 0 means no cancellation. A non-zero value needs cancel to be
  // set, because the pointer is used without a check.
  int cancel_at = 0;
  std::shared_ptr<std::atomic<bool>> cancel;
  // Shared by all copies of the pager. The configuration holds a copy, and the test reads the
  // count through its own.
  std::shared_ptr<int> asked = std::make_shared<int>(0);

  HttpExchange operator()(const HttpRequest&) const {
    const int page = ++*asked;
    if (page == cancel_at) cancel->store(true);
    std::string body = "<ListBucketResult>";
    for (int i = 0; i < per_page; ++i) {
      body += "<Contents><Key>k" + std::to_string(page) + "-" + std::to_string(i) +
              "</Key><LastModified>2024-01-02T03:04:05.000Z</LastModified><ETag>e</ETag><Size>1</Size></Contents>";
    }
    // The last page carries neither the truncation flag nor a token, which is how list knows it is
    // done.
    if (page < pages)
      body +=
          "<IsTruncated>true</IsTruncated><NextContinuationToken>t" + std::to_string(page) + "</NextContinuationToken>";
    body += "</ListBucketResult>";
    HttpExchange reply;
    // A complete reply with status 200, so that list goes on to parse the body.
    reply.status = 200;
    reply.head_complete = true;
    reply.body.assign(body.begin(), body.end());
    return reply;
  }
};

// A backend whose every reply comes from `replies` instead of the network.
S3Config replying_config(HttpExchangeSource replies) {
  S3Config c;
  // A syntactically valid endpoint is still needed, since URLs are built and signed before the
  // replies function is asked.
  c.endpoint = "http://127.0.0.1:1";
  c.bucket = "b";
  c.access_key_id = "AK";
  c.secret_access_key = "SK";
  c.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  c.exchange_source = std::move(replies);
  return c;
}

std::unique_ptr<S3Backend> listing_backend(const EndlessPager& pager, ListingLimits limits) {
  S3Config c = replying_config(pager);
  // The pager and the backend share one flag, so the pager can cancel the listing while answering
  // a page.
  c.cancel = pager.cancel;
  c.listing_limits = limits;
  auto made = new_s3_backend(std::move(c));
  EXPECT_TRUE(made) << made.error().text;
  return std::move(*made);
}

TEST(S3Backend, AnEndlessListingFailsAsMalformedOncePastItsBound) {
  struct Case {
    ListingLimits limits;
    int per_page;
    std::string error;
    int pages_asked;
  };
  // With two keys a page, page 3 brings the fifth and sixth objects and passes the limit of 5. At
  // 10 bytes a page, three pages use 30 bytes; the keys of page 4 bring that to 34 and then 38,
  // past 35.
  const Case cases[] = {
      {{.max_objects = 5}, 2, "S3 list 响应解析失败: 列举的对象过多", 3},
      // Keys of 4 bytes ("k1-0") and cursors of 2: 10 bytes a page.
      {{.max_key_bytes = 35}, 2, "S3 list 响应解析失败: 列举的键名总量过大", 4},
      // Nothing behind ever-fresh tokens: the default run of empty pages ends it.
      {kListingLimits, 0, "S3 list 响应解析失败: 连续多页没有对象", 100},
      {{.max_requests = 7}, 2, "S3 list 响应解析失败: 列举的请求过多", 7},
  };
  for (const auto& c : cases) {
    // Up to 1000 pages are on offer, far more than any case reads, so the stop comes from the
    // bound and not from the end of the data.
    EndlessPager pager{.per_page = c.per_page};
    auto listed = listing_backend(pager, c.limits)->list("");
    ASSERT_FALSE(listed) << c.error;
    EXPECT_EQ(listed.error(), StorageError::fatal(c.error));
    EXPECT_EQ(*pager.asked, c.pages_asked) << c.error;
  }
}

TEST(S3Backend, TheCancelFlagStopsAListingBeforeItsNextPage) {
  // The flag is set while page 2 is being answered. That page is still processed, and the check at
  // the top of the loop then prevents a third request.
  EndlessPager pager{.pages = 10, .cancel_at = 2, .cancel = std::make_shared<std::atomic<bool>>(false)};
  auto listed = listing_backend(pager, kListingLimits)->list("");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), StorageError::cancelled("S3 list"));
  EXPECT_EQ(*pager.asked, 2);
}

// A listing page is read up to 16 MiB; a longer one is a malformed reply, not a page cut short.
TEST(S3Backend, AListingPageIsReadUpToSixteenMebibytes) {
  constexpr std::size_t kCap = std::size_t{16} * 1024 * 1024;
  // One size exactly at the cap and one a single byte over it, to pin the boundary down.
  for (std::size_t size : {kCap, kCap + 1}) {
    S3Config c = replying_config([size](const HttpRequest&) {
      const std::string head =
          "<ListBucketResult><Contents><Key>k</Key><LastModified>2024-01-02T03:04:05.000Z</LastModified>"
          "<ETag>e</ETag><Size>1</Size></Contents>";
      const std::string tail = "</ListBucketResult>";
      // Spaces between the last entry and the closing tag pad the body to exactly size bytes while
      // it stays well-formed with one object.
      const std::string body = head + std::string(size - head.size() - tail.size(), ' ') + tail;
      HttpExchange reply;
      reply.status = 200;
      reply.head_complete = true;
      reply.body.assign(body.begin(), body.end());
      return reply;
    });
    auto made = new_s3_backend(std::move(c));
    ASSERT_TRUE(made) << made.error().text;
    auto listed = (*made)->list("");
    if (size == kCap) {
      ASSERT_TRUE(listed) << listed.error().text;
      EXPECT_EQ(listed->size(), 1u);
    } else {
      // The longer body is well-formed too, so the error comes from its length and not from its
      // content.
      EXPECT_EQ(listed, std::unexpected(StorageError::fatal("S3 list 响应解析失败: 响应过长")));
    }
  }
}

}  // namespace
}  // namespace drel::sync
