#include "drel-sync/net/official/official_backend.h"

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "drel-utils/json.h"

namespace drel::sync {
namespace {

// A service that answers every listing page with `per_page` new objects and a fresh cursor, up
// to `pages` pages; the flag, when given, is set while page `cancel_at` is answered.
struct EndlessPager {
  int per_page = 2;
  int pages = 1000;
  int cancel_at = 0;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<int> asked = std::make_shared<int>(0);

  HttpExchange operator()(const HttpRequest&) const {
    const int page = ++*asked;
    if (page == cancel_at) cancel->store(true);
    utils::json::Value objects = utils::json::Value::array();
    for (int i = 0; i < per_page; ++i) {
      objects.push_back(
          {{"key", "drelinput-sync/v1/" + std::string(1, static_cast<char>('a' + i)) + std::to_string(page)},
           {"size", 1}});
    }
    utils::json::Value reply_json = {{"objects", objects}};
    if (page < pages) reply_json["next"] = "c" + std::to_string(page);
    const std::string body = utils::json::dump_compact(reply_json);
    HttpExchange reply;
    reply.status = 200;
    reply.head_complete = true;
    reply.body.assign(body.begin(), body.end());
    return reply;
  }
};

std::unique_ptr<OfficialBackend> backend_on(const EndlessPager& service, ListingLimits limits) {
  OfficialConfig config;
  config.base_url = "https://sync.vendor.example";
  config.access_token = "token";
  config.cancel = service.cancel;
  config.listing_limits = limits;
  config.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  config.exchange_source = service;
  return std::make_unique<OfficialBackend>(std::move(config));
}

// Past a bound the listing is malformed for good: asking again would only meet the bound again.
TEST(OfficialBackend, AnEndlessListingFailsAsMalformedOncePastItsBound) {
  struct Case {
    ListingLimits limits;
    int per_page;
    std::string error;
    int pages_asked;
  };
  const Case cases[] = {
      {{.max_objects = 5}, 2, "官方同步 list: 响应解析失败: 列举的对象过多", 3},
      // Keys of 20 bytes and cursors of 2: 42 bytes a page.
      {{.max_key_bytes = 100}, 2, "官方同步 list: 响应解析失败: 列举的键名总量过大", 3},
      // Nothing behind ever-fresh cursors: the default run of empty pages ends it.
      {kListingLimits, 0, "官方同步 list: 响应解析失败: 连续多页没有对象", 100},
      {{.max_requests = 7}, 2, "官方同步 list: 响应解析失败: 列举的请求过多", 7},
  };
  for (const auto& c : cases) {
    EndlessPager service{.per_page = c.per_page};
    auto listed = backend_on(service, c.limits)->list("drelinput-sync/v1/");
    ASSERT_FALSE(listed) << c.error;
    EXPECT_EQ(listed.error(), StorageError::fatal(c.error));
    EXPECT_EQ(*service.asked, c.pages_asked) << c.error;
  }
}

TEST(OfficialBackend, TheCancelFlagStopsAListingBeforeItsNextPage) {
  EndlessPager service{.pages = 10, .cancel_at = 2, .cancel = std::make_shared<std::atomic<bool>>(false)};
  auto listed = backend_on(service, kListingLimits)->list("drelinput-sync/v1/");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), StorageError::cancelled("官方同步 list"));
  EXPECT_EQ(*service.asked, 2);
}

}  // namespace
}  // namespace drel::sync
