#include "drel-sync/net/official/official_backend.h"

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "drel-utils/json.h"

namespace drel::sync {
namespace {

// A service that answers every listing page with two new objects and a fresh cursor, up to
// `pages` pages; the flag, when given, is set while page `cancel_at` is answered.
struct EndlessPager {
  int pages = 1000;
  int cancel_at = 0;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<int> asked = std::make_shared<int>(0);

  HttpExchange operator()(const HttpRequest&) const {
    const int page = ++*asked;
    if (page == cancel_at) cancel->store(true);
    utils::json::Value objects = utils::json::Value::array();
    for (const char* name : {"a", "b"}) {
      objects.push_back({{"key", "drelinput-sync/v1/" + std::string(name) + std::to_string(page)}, {"size", 1}});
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

TEST(OfficialBackend, AnEndlessListingFailsAsMalformedOncePastItsBound) {
  struct Case {
    ListingLimits limits;
    std::string error;
    int pages_asked;
  };
  const Case cases[] = {
      {{.max_objects = 5}, "官方同步 list: 响应解析失败: 列举的对象过多", 3},
      // Keys of 20 bytes and cursors of 2: 42 bytes a page.
      {{.max_key_bytes = 100}, "官方同步 list: 响应解析失败: 列举的键名总量过大", 3},
  };
  for (const auto& c : cases) {
    EndlessPager service;
    auto listed = backend_on(service, c.limits)->list("drelinput-sync/v1/");
    ASSERT_FALSE(listed) << c.error;
    EXPECT_EQ(listed.error(), StorageError::transient(c.error));
    EXPECT_EQ(*service.asked, c.pages_asked) << c.error;
  }
}

TEST(OfficialBackend, TheCancelFlagStopsAListingBeforeItsNextPage) {
  EndlessPager service{.pages = 10, .cancel_at = 2, .cancel = std::make_shared<std::atomic<bool>>(false)};
  auto listed = backend_on(service, kListingLimits)->list("drelinput-sync/v1/");
  ASSERT_FALSE(listed);
  // What a transfer the flag stops gives.
  EXPECT_EQ(listed.error(), StorageError::transient("官方同步 list: Network Error: Timeout was reached"));
  EXPECT_EQ(*service.asked, 2);
}

}  // namespace
}  // namespace drel::sync
