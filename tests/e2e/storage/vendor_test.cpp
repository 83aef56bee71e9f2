// The vendor service backend against the service's test double: the error mapping (codes
// first, then statuses), the rate-limit rule, listing cursors, usage replies, signing batches
// and their cache, the re-sign on 403, the storage-host statuses, and that neither the token
// nor a signed URL ever reaches an error text or the log.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "drel-sync/errors/storage_error.h"
#include "drel-sync/net/backend_factory.h"
#include "drel-sync/net/login/oauth_client.h"
#include "drel-sync/net/official/account_check.h"
#include "drel-sync/net/official/official_backend.h"
#include "drel-sync/net/text_fields.h"
#include "test_backends.h"

namespace drel::storage_tests {
namespace {

using nlohmann::json;
using sync::StorageError;
using utils::as_bytes;

constexpr std::string_view kRoot = "drelinput-sync/v1/";

class ManualClock : public platform::Clock {
 public:
  std::chrono::system_clock::time_point now_wall() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
  }
  std::chrono::steady_clock::time_point now_steady() const override { return {}; }
  std::int64_t seconds = 0;
};

// A successful call that found nothing.
template <class T>
bool absent(const sync::StorageResult<std::optional<T>>& result) {
  return result.has_value() && !result->has_value();
}

class Vendor : public ::testing::Test {
 protected:
  void SetUp() override {
    vendor().reset();
    token = vendor().new_account();
    slept = std::make_shared<std::vector<int>>();
    backend = vendor().backend(token, nullptr, slept);
  }
  void TearDown() override {
    auto log = vendor().log();
    EXPECT_TRUE(log["violations"].empty()) << log["violations"].dump(1);
    vendor().reset();
  }

  static test_vendor::VendorService& vendor() { return shared_vendor(); }

  // One scripted reply for every request to `path`.
  static json answer(std::string_view path, int status, json error_or_body, bool raw_body = false) {
    json rule = {{"path", std::string(path)}, {"status", status}};
    if (raw_body) {
      rule["body"] = error_or_body;
    } else if (!error_or_body.is_null()) {
      rule["error"] = error_or_body;
    }
    return rule;
  }
  static void script(json rules, json knobs = json::object()) {
    vendor().script({{"rules", std::move(rules)}, {"knobs", std::move(knobs)}});
  }

  std::vector<json> requests_to(std::string_view path) {
    std::vector<json> out;
    const json log = vendor().log();
    for (const auto& r : log["requests"]) {
      if (r["path"] == path) out.push_back(r);
    }
    return out;
  }

  std::string key(std::string_view name) const { return std::string(kRoot) + std::string(name); }

  std::string token;
  std::shared_ptr<std::vector<int>> slept;
  std::unique_ptr<sync::OfficialBackend> backend;
};

// Every API call the backend makes passes the double's checks (method, path, header order,
// query encoding, body form), and transfers land in the verifying S3 server.
TEST_F(Vendor, EveryOperationIsWellFormedAndTheBytesTravelToTheStore) {
  const std::string k = key("devices/pc 1/中+文&x=y");
  ASSERT_TRUE(backend->put(k, as_bytes("hello")));
  auto got = backend->get(k);
  ASSERT_TRUE(got && got->has_value()) << (got ? "absent" : got.error().text);
  EXPECT_EQ(utils::as_text(**got), "hello");
  auto st = backend->stat(k);
  ASSERT_TRUE(st && st->has_value());
  EXPECT_EQ((*st)->key, k);
  EXPECT_EQ((*st)->size, 5u);
  auto listed = backend->list(key("devices/"));
  ASSERT_TRUE(listed) << listed.error().text;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().key, k);
  EXPECT_TRUE(backend->probe());
  EXPECT_TRUE(absent(backend->raise_format_level(2, 3)));
  EXPECT_EQ(vendor().log(token)["levels"], json::array({2, 3}));
  ASSERT_TRUE(backend->remove(k));
  EXPECT_FALSE(backend->get(k)->has_value());
  EXPECT_FALSE(backend->stat(k)->has_value());
  EXPECT_TRUE(backend->remove(k));  // deleting what is gone succeeds
}

struct Row {
  std::string name;
  int status;
  json error;  // null: no body
  StorageError want;
};

// Codes first: each row's code decides whatever the status.
TEST_F(Vendor, ServiceCodesMapToTheirKinds) {
  const std::vector<Row> rows = {
      {"unauthorized", 400, {{"code", "unauthorized"}}, StorageError::login_expired()},
      {"client_outdated",
       400,
       {{"code", "client_outdated"}, {"message", "请先升级"}},
       StorageError::message("请先升级")},
      {"client_outdated_blank",
       426,
       {{"code", "client_outdated"}, {"message", "  "}},
       StorageError::message("请把岚墨输入法更新到最新版本")},
      {"read_only", 503, {{"code", "read_only"}}, StorageError::quota(true)},
      {"quota_exceeded", 400, {{"code", "quota_exceeded"}}, StorageError::quota(false)},
      {"not_found_via_json", 404, {{"code", "not_found"}, {"message", "m"}}, StorageError::fatal("官方同步 用量: m")},
      {"too_large", 413, {{"code", "too_large"}, {"message", "m"}}, StorageError::fatal("官方同步 用量: m")},
      {"invalid_key", 400, {{"code", "invalid_key"}, {"message", "m"}}, StorageError::fatal("官方同步 用量: m")},
      {"bad_request", 500, {{"code", "bad_request"}, {"message", "m"}}, StorageError::fatal("官方同步 用量: m")},
      {"devices_outdated_via_json",
       409,
       {{"code", "devices_outdated"}, {"message", "有设备太旧"}},
       StorageError::fatal("官方同步 用量: 有设备太旧")},
  };
  for (const auto& row : rows) {
    script({answer("/v1/sync/usage", row.status, row.error)});
    auto usage = backend->account_usage();
    ASSERT_FALSE(usage) << row.name;
    EXPECT_EQ(usage.error(), row.want) << row.name << ": " << usage.error().text;
  }
}

// Then the statuses, for replies without a code or with one the client does not know.
TEST_F(Vendor, StatusesMapWhenNoKnownCodeDecides) {
  const std::vector<Row> rows = {
      {"401_bare", 401, nullptr, StorageError::login_expired()},
      {"426_bare", 426, nullptr, StorageError::message("请把岚墨输入法更新到最新版本")},
      {"426_unknown_code", 426, {{"code", "x"}, {"message", "更新吧"}}, StorageError::message("更新吧")},
      {"500_message", 500, {{"message", "坏了"}}, StorageError::transient("官方同步 用量: 坏了")},
      {"503_unknown_code", 503, {{"code", "x"}, {"message", "忙"}}, StorageError::transient("官方同步 用量: 忙")},
      {"403_bare", 403, nullptr, StorageError::transient("官方同步 用量: HTTP 403")},
      {"404_bare", 404, nullptr, StorageError::transient("官方同步 用量: HTTP 404")},
      {"403_unknown_code", 403, {{"code", "x"}, {"message", "不行"}}, StorageError::fatal("官方同步 用量: 不行")},
      {"429_bare", 429, nullptr, StorageError::transient("官方同步 用量: 请求过于频繁，稍后重试")},
  };
  for (const auto& row : rows) {
    script({answer("/v1/sync/usage", row.status, row.error)});
    auto usage = backend->account_usage();
    ASSERT_FALSE(usage) << row.name;
    EXPECT_EQ(usage.error(), row.want) << row.name << ": " << usage.error().text;
  }
  // A 502 whose body is an HTML page keeps the status as the message.
  script({answer("/v1/sync/usage", 502, "<html><body>Bad Gateway</body></html>", true)});
  EXPECT_EQ(backend->account_usage().error(), StorageError::transient("官方同步 用量: HTTP 502"));
  EXPECT_TRUE(slept->empty());
}

TEST_F(Vendor, NotFoundIsAbsentForStatAndDoneForDeleteButABareNotFoundIsNot) {
  script({answer("/v1/sync/stat", 404, {{"code", "not_found"}, {"message", "m"}}),
          answer("/v1/sync/delete", 404, {{"code", "not_found"}, {"message", "m"}})});
  EXPECT_TRUE(absent(backend->stat(key("a"))));
  EXPECT_TRUE(backend->remove(key("a")));
  script({answer("/v1/sync/stat", 404, nullptr), answer("/v1/sync/delete", 404, nullptr),
          answer("/v1/sync/level", 404, nullptr)});
  EXPECT_EQ(backend->stat(key("a")).error(), StorageError::transient("官方同步 stat " + key("a") + ": HTTP 404"));
  EXPECT_EQ(backend->remove(key("a")).error(), StorageError::transient("官方同步 删除 " + key("a") + ": HTTP 404"));
  EXPECT_EQ(backend->raise_format_level(2, 2).error(), StorageError::transient("官方同步 升级格式级别: HTTP 404"));
}

TEST_F(Vendor, LevelRaiseRefusalIsAReplyAndNotFoundStaysNotFound) {
  script({answer("/v1/sync/level", 409, {{"code", "devices_outdated"}, {"message", "设备 pc-2 版本过旧"}})});
  EXPECT_EQ(backend->raise_format_level(3, 3).value(), std::optional<std::string>("设备 pc-2 版本过旧"));
  script({answer("/v1/sync/level", 404, {{"code", "not_found"}, {"message", "m"}})});
  EXPECT_EQ(backend->raise_format_level(3, 3).error(), StorageError::not_found("官方同步 升级格式级别: m"));
  script({answer("/v1/sync/delete", 409, {{"code", "devices_outdated"}, {"message", "旧"}})});
  EXPECT_EQ(backend->remove(key("x")).error(), StorageError::fatal("官方同步 删除 " + key("x") + ": 旧"));
}

TEST_F(Vendor, RateLimitWaitsOnceWhenTheServiceSaysHowLong) {
  const json limited = {{"code", "rate_limited"}, {"message", "slow down"}, {"retry_after", 3}};
  // Limited, then served: one wait of 3 s.
  script({{{"path", "/v1/sync/usage"}, {"times", 1}, {"status", 429}, {"error", limited}}});
  ASSERT_TRUE(backend->account_usage());
  EXPECT_EQ(*slept, std::vector<int>{3});
  EXPECT_EQ(requests_to("/v1/sync/usage").size(), 2u);

  // Limited twice: the second answer fails at once.
  slept->clear();
  script({answer("/v1/sync/usage", 429, limited)});
  EXPECT_EQ(backend->account_usage().error(), StorageError::transient("官方同步 用量: 请求过于频繁，稍后重试"));
  EXPECT_EQ(*slept, std::vector<int>{3});

  // Too long a wait, or none given: no wait at all.
  for (json error : {json{{"code", "rate_limited"}, {"retry_after", 11}}, json{{"code", "rate_limited"}}}) {
    slept->clear();
    script({answer("/v1/sync/usage", 429, error)});
    EXPECT_EQ(backend->account_usage().error(), StorageError::transient("官方同步 用量: 请求过于频繁，稍后重试"));
    EXPECT_TRUE(slept->empty()) << error.dump();
  }

  // The header serves when the body has no figure; an HTTP date is no figure.
  slept->clear();
  script({{{"path", "/v1/sync/usage"}, {"times", 1}, {"status", 429}, {"headers", {{"Retry-After", "5"}}}}});
  ASSERT_TRUE(backend->account_usage());
  EXPECT_EQ(*slept, std::vector<int>{5});
  slept->clear();
  script({{{"path", "/v1/sync/usage"},
           {"times", 1},
           {"status", 429},
           {"headers", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}}}});
  EXPECT_FALSE(backend->account_usage());
  EXPECT_TRUE(slept->empty());
}

TEST_F(Vendor, ListingFollowsTheCursorPageByPage) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(backend->put(key("p/" + std::to_string(i)), as_bytes("xy")));
  script(json::array(), {{"page_size", 2}});
  auto listed = backend->list(key("p/"));
  ASSERT_TRUE(listed) << listed.error().text;
  std::vector<std::string> keys;
  for (const auto& e : *listed) {
    keys.push_back(e.key);
    EXPECT_EQ(e.size, 2u);
    EXPECT_TRUE(e.modified);  // text and number forms alternate
  }
  EXPECT_EQ(keys, (std::vector<std::string>{key("p/0"), key("p/1"), key("p/2"), key("p/3"), key("p/4")}));
  auto pages = requests_to("/v1/sync/list");
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0]["query"], "prefix=drelinput-sync%2Fv1%2Fp%2F");
  EXPECT_EQ(pages[1]["query"], "prefix=drelinput-sync%2Fv1%2Fp%2F&after=drelinput-sync%2Fv1%2Fp%2F1");
}

TEST_F(Vendor, ACursorThatComesBackFailsInsteadOfLooping) {
  auto page = [](json next) { return json{{"objects", json::array()}, {"next", next}}; };
  const std::vector<std::vector<json>> sequences = {{page("c1"), page("c1")}, {page("c1"), page("c2"), page("c1")}};
  for (const auto& sequence : sequences) {
    json rules = json::array();
    for (const auto& p : sequence)
      rules.push_back({{"path", "/v1/sync/list"}, {"times", 1}, {"status", 200}, {"json", p}});
    script(rules);
    auto listed = backend->list(key(""));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), StorageError::fatal("官方同步 list: 翻页游标未前进"));
  }
  // An empty "next" ends the listing; odd elements are skipped; odd sizes read as 0.
  script({{{"path", "/v1/sync/list"},
           {"status", 200},
           {"json",
            {{"objects",
              {{{"key", "k1"}, {"size", -1}, {"modified", "2024-01-02T03:04:05Z"}},
               {{"key", 7}},
               {{"size", 3}},
               "text",
               {{"key", "k2"}, {"size", 4}, {"modified", 1704164645}}}},
             {"next", ""}}}}});
  auto listed = backend->list(key(""));
  ASSERT_TRUE(listed) << listed.error().text;
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0], (sync::ObjectEntry{"k1", 0, 1704164645}));
  EXPECT_EQ((*listed)[1], (sync::ObjectEntry{"k2", 4, 1704164645}));
}

TEST_F(Vendor, ListingRefusesPrefixesOutsideTheRootAndRepliesWithoutObjects) {
  auto outside = backend->list("drelinput-sync/v1");
  EXPECT_EQ(outside.error(), StorageError::fatal("官方同步 list: 前缀须以 drelinput-sync/v1/ 开头"));
  EXPECT_TRUE(requests_to("/v1/sync/list").empty());
  script({{{"path", "/v1/sync/list"}, {"status", 200}, {"json", {{"objects", {{"k", 1}}}}}}});
  EXPECT_EQ(backend->list(key("")).error(), StorageError::fatal("官方同步 list: 响应缺少 objects"));
  script({answer("/v1/sync/list", 200, "{\"objects\": [", true)});
  auto broken = backend->list(key(""));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, StorageError::Kind::Transient);
  EXPECT_TRUE(broken.error().text.starts_with("官方同步 list: 响应解析失败: ")) << broken.error().text;
}

TEST_F(Vendor, UsageFiguresMustBeNumbersAndAvailableNeverGoesBelowZero) {
  script({{{"path", "/v1/sync/usage"},
           {"status", 200},
           {"json",
            {{"used", 10},
             {"quota", 4},
             {"state", "read_only"},
             {"expires_at", "2030-01-01T00:00:00Z"},
             {"purge_at", 1900000000},
             {"manage_url", 5}}}}});
  auto quota = backend->quota();
  ASSERT_TRUE(quota && quota->has_value());
  EXPECT_EQ(**quota, (sync::StorageQuota{10, 0, 4}));
  auto usage = backend->account_usage();
  ASSERT_TRUE(usage && usage->has_value());
  EXPECT_EQ(**usage, (sync::AccountUsage{10, 4, "read_only", 1893456000, 1900000000, ""}));
  for (json bad : {json{{"used", "10"}, {"quota", 4}}, json{{"used", 1}}, json{{"used", -1}, {"quota", 4}},
                   json{{"used", 1.5}, {"quota", 4}}, json::array()}) {
    script({{{"path", "/v1/sync/usage"}, {"status", 200}, {"json", bad}}});
    EXPECT_EQ(backend->account_usage().error(), StorageError::fatal("官方同步 用量: 响应缺少 used / quota"))
        << bad.dump();
  }
}

// The service's texts that reach the status are bounded, and the page offered for managing the
// account must be the service's kind of endpoint (https, or http to this machine) or is dropped.
TEST_F(Vendor, UsageTextsAreBoundedAndTheManagePageChecked) {
  const struct {
    json state;
    json manage_url;
    std::optional<std::string> kept_url;  // none: the reply is malformed
  } cases[] = {
      {"active", "https://pay.example/renew", "https://pay.example/renew"},
      {"active", "http://127.0.0.1:9/renew", "http://127.0.0.1:9/renew"},
      {"active", "http://pay.example/renew", ""},
      {"active", "https://user:pw@pay.example/", ""},
      {"active", "javascript:alert(1)", ""},
      {std::string(1024, 's'), "https://pay.example/", "https://pay.example/"},
      {std::string(1025, 's'), "https://pay.example/", std::nullopt},
      {"active", "https://pay.example/?" + std::string(1010, 'q'), std::nullopt},
  };
  for (const auto& c : cases) {
    script({{{"path", "/v1/sync/usage"},
             {"status", 200},
             {"json", {{"used", 1}, {"quota", 4}, {"state", c.state}, {"manage_url", c.manage_url}}}}});
    auto usage = backend->account_usage();
    if (!c.kept_url) {
      ASSERT_FALSE(usage) << c.state.dump().size();
      EXPECT_EQ(usage.error(), StorageError::transient("官方同步 用量: 响应解析失败: 文本过长"));
      continue;
    }
    ASSERT_TRUE(usage && usage->has_value()) << c.manage_url << (usage ? "" : usage.error().text);
    EXPECT_EQ((*usage)->manage_url, *c.kept_url) << c.manage_url;
  }
}

// API replies are read up to the agent's cap and a longer one is malformed, success or error
// alike; the cap here is the backend's own limit, lowered so the test need not send 16 MiB.
TEST_F(Vendor, AReplyLongerThanTheCapIsMalformed) {
  sync::OfficialConfig config;
  config.base_url = vendor().base_url();
  config.access_token = token;
  config.limits.body_cap = 4096;
  sync::OfficialBackend capped(std::move(config));
  const std::string padding(5000, ' ');
  const StorageError too_long = StorageError::transient("官方同步 用量: 响应解析失败: 响应过长");
  script({answer("/v1/sync/usage", 200, R"({"used":1,"quota":4})" + padding, true)});
  EXPECT_EQ(capped.account_usage().error(), too_long);
  script({answer("/v1/sync/usage", 503, R"({"error":{"code":"read_only"}})" + padding, true)});
  EXPECT_EQ(capped.account_usage().error(), too_long);
  script({answer("/v1/sync/usage", 200, R"({"used":1,"quota":4})" + std::string(3000, ' '), true)});
  EXPECT_TRUE(capped.account_usage());
}

// Login replies are read up to 1 MiB through the login's own transport; a longer one is
// malformed rather than buffered whole.
TEST_F(Vendor, LoginRepliesAreReadUpToOneMebibyte) {
  const std::string base = vendor().base_url();
  const std::string metadata = R"({"authorization_endpoint":")" + base + R"(/authorize","token_endpoint":")" + base +
                               R"(/token","device_authorization_endpoint":")" + base + R"(/device"})";
  const std::size_t cap = 1'048'576;
  const std::string path = "/.well-known/oauth-authorization-server";
  script({answer(path, 200, metadata + std::string(cap - metadata.size(), ' '), true)});
  auto whole = sync::fetch_auth_metadata(base);
  EXPECT_TRUE(whole) << whole.error().text;
  script({answer(path, 200, metadata + std::string(cap + 1 - metadata.size(), ' '), true)});
  auto longer = sync::fetch_auth_metadata(base);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error(), sync::LoginError::other("官方同步 登录: 响应解析失败"));
}

TEST_F(Vendor, SigningRepliesOfTheWrongShapeFailTheTransfer) {
  script({{{"path", "/v1/sync/sign"}, {"status", 200}, {"json", {{"items", json::array()}}}}});
  EXPECT_EQ(backend->get(key("a")).error(), StorageError::fatal("官方同步 签名: 响应项数不符"));
  script({{{"path", "/v1/sync/sign"}, {"status", 200}, {"json", {{"items", {{{"url", "http://x/"}}}}}}}});
  EXPECT_EQ(backend->get(key("a")).error(), StorageError::fatal("官方同步 签名: 响应缺少 url / method"));
  script({answer("/v1/sync/sign", 200, "not json", true)});
  auto broken = backend->get(key("a"));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text.starts_with("官方同步 签名: 响应解析失败: "));
  script({answer("/v1/sync/sign", 403, {{"code", "quota_exceeded"}})});
  EXPECT_EQ(backend->put(key("a"), as_bytes("x")).error(), StorageError::quota(false));
}

TEST_F(Vendor, AnExpiredSignatureIsSignedAgainOnceThenReported) {
  ASSERT_TRUE(backend->put(key("obj"), as_bytes("payload")));
  vendor().reset();
  script(json::array(), {{"expire_signatures", 1}});
  auto got = backend->get(key("obj"));
  ASSERT_TRUE(got && got->has_value()) << (got ? "absent" : got.error().text);
  EXPECT_EQ(utils::as_text(**got), "payload");
  EXPECT_EQ(requests_to("/v1/sync/sign").size(), 2u);

  script(json::array(), {{"expire_signatures", 2}});
  auto refused = backend->get(key("obj2"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), StorageError::transient("官方同步 下载 " + key("obj2") + ": 存储拒绝访问（签名失效）"));
  // A failed transfer never leaves its signature behind.
  EXPECT_FALSE(backend->signatures().usable(sync::get_transfer_spec(key("obj2")).identity(), 0));
}

// Statuses of the storage host are the transfer table's, not the API's.
TEST_F(Vendor, StorageHostStatusesMapByTheTransferTable) {
  const std::string origin = vendor().base_url();
  auto sign_to = [&](int status, std::string method) {
    json item = {{"url", origin + "/__drel/storage/" + std::to_string(status)}, {"method", method}};
    script({{{"path", "/v1/sync/sign"}, {"status", 200}, {"json", {{"items", {item}}}}}});
  };
  const std::string k = key("k");
  sign_to(404, "get");
  EXPECT_TRUE(absent(backend->get(k)));
  sign_to(404, "put");
  EXPECT_EQ(backend->put(k, as_bytes("x")).error(), StorageError::fatal("官方同步 上传 " + k + ": HTTP 404"));
  for (int status : {400, 408, 429, 500, 503}) {
    sign_to(status, "GET");
    EXPECT_EQ(backend->get(k).error(),
              StorageError::transient("官方同步 下载 " + k + ": HTTP " + std::to_string(status)));
  }
  const std::pair<int, StorageError::Reason> refusals[] = {{401, StorageError::Reason::None},
                                                           {405, StorageError::Reason::NotAllowed},
                                                           {409, StorageError::Reason::Conflict}};
  for (auto [status, reason] : refusals) {
    sign_to(status, "GET");
    StorageError want = StorageError::fatal("官方同步 下载 " + k + ": HTTP " + std::to_string(status));
    want.reason = reason;
    EXPECT_EQ(backend->get(k).error(), want);
  }
  sign_to(403, "GET");
  EXPECT_EQ(backend->get(k).error().text, "官方同步 下载 " + k + ": 存储拒绝访问（签名失效）");
  EXPECT_EQ(requests_to("/__drel/storage/403").size(), 2u);
}

TEST_F(Vendor, TransfersCarryOnlyTheSignedHeaders) {
  const std::string origin = vendor().base_url();
  json item = {{"url", origin + "/__drel/storage/200"},
               {"method", "PUT"},
               {"headers", {{"x-amz-meta-n", 12}, {"x-flag", true}, {"Content-MD5", "abc"}}}};
  script({{{"path", "/v1/sync/sign"}, {"status", 200}, {"json", {{"items", {item}}}}}});
  ASSERT_TRUE(backend->put(key("k"), as_bytes("four")));
  auto sent = requests_to("/__drel/storage/200");
  ASSERT_EQ(sent.size(), 1u);
  json headers;
  for (auto& [name, value] : sent[0]["headers"].items()) headers[sync::ascii_lower(name)] = value;
  EXPECT_EQ(headers["content-length"], "4");  // the real length, set by the agent itself
  EXPECT_EQ(headers["x-amz-meta-n"], "12");
  EXPECT_EQ(headers["content-md5"], "abc");
  EXPECT_FALSE(headers.contains("x-flag"));
  EXPECT_FALSE(headers.contains("authorization"));
  EXPECT_FALSE(headers.contains("x-drel-client"));
  EXPECT_FALSE(headers.contains("x-drel-format-level"));
  EXPECT_EQ(sent[0]["body_length"], 4);
}

// A signing reply is obeyed by our agent, so one that would send anything but the plain GET or
// PUT asked for (another method, smuggled lines, headers that steer the connection or carry
// credentials, a URL with user info) is a malformed reply: nothing reaches the storage host.
TEST_F(Vendor, SignedTransfersThatWouldSendAnotherRequestAreRefusedUnsent) {
  const std::string target = vendor().base_url() + "/__drel/storage/200";
  const std::string with_user = "http://user:pw@" + target.substr(std::string_view("http://").size());
  const struct {
    const char* what;
    bool upload;
    json item;
  } cases[] = {
      {"request line smuggled in the method",
       false,
       {{"url", target}, {"method", "DELETE /admin HTTP/1.1\r\nHost: internal\r\n\r\nGET"}}},
      {"another method", false, {{"url", target}, {"method", "DELETE"}}},
      {"an upload's method for a download", false, {{"url", target}, {"method", "PUT"}}},
      {"a download's method for an upload", true, {{"url", target}, {"method", "GET"}}},
      {"line injected in a header value",
       false,
       {{"url", target}, {"method", "GET"}, {"headers", {{"x-amz-meta-n", "1\r\nInjected-Line: yes"}}}}},
      {"Cookie", false, {{"url", target}, {"method", "GET"}, {"headers", {{"Cookie", "session=1"}}}}},
      {"Host", true, {{"url", target}, {"method", "PUT"}, {"headers", {{"Host", "internal"}}}}},
      {"Content-Length", true, {{"url", target}, {"method", "PUT"}, {"headers", {{"content-LENGTH", 99}}}}},
      {"user info in the URL", false, {{"url", with_user}, {"method", "GET"}}},
  };
  for (const auto& c : cases) {
    script({{{"path", "/v1/sync/sign"}, {"status", 200}, {"json", {{"items", {c.item}}}}}});
    std::optional<StorageError> refused;
    if (c.upload) {
      if (auto sent = backend->put(key("k"), as_bytes("four")); !sent) refused = sent.error();
    } else if (auto got = backend->get(key("k")); !got) {
      refused = got.error();
    }
    ASSERT_TRUE(refused) << c.what;
    EXPECT_EQ(*refused, StorageError::fatal("官方同步 签名: 响应缺少 url / method")) << c.what;
  }
  EXPECT_TRUE(requests_to("/__drel/storage/200").empty());
  // The same reply with a plain method goes through: the refusals above were the reply's doing.
  script({{{"path", "/v1/sync/sign"}, {"status", 200}, {"json", {{"items", {{{"url", target}, {"method", "GET"}}}}}}}});
  ASSERT_TRUE(backend->get(key("k")));
  EXPECT_EQ(requests_to("/__drel/storage/200").size(), 1u);
}

TEST_F(Vendor, PresignSignsInBatchesOfAHundredAndOnlyWhatIsNotCached) {
  std::vector<std::string> keys;
  for (int i = 0; i < 250; ++i) keys.push_back(key("blobs/" + std::to_string(i)));
  std::vector<sync::PlannedTransfer> planned;
  for (const auto& k : keys) planned.push_back({sync::PlannedTransfer::Kind::Get, k, {}});
  const utils::Bytes content = utils::to_bytes("same content");
  planned.push_back({sync::PlannedTransfer::Kind::Put, key("dup"), content});
  planned.push_back({sync::PlannedTransfer::Kind::Put, key("dup"), content});
  ASSERT_TRUE(backend->presign(std::span<const sync::PlannedTransfer>(planned.data(), 250)));
  std::vector<int> batch_sizes;
  for (const auto& r : requests_to("/v1/sync/sign")) batch_sizes.push_back(r["items"]);
  EXPECT_EQ(batch_sizes, (std::vector<int>{100, 100, 50}));

  // Everything is cached now: the dedup'd put alone is new, and transfers sign nothing more.
  vendor().reset();
  ASSERT_TRUE(backend->presign(planned));
  batch_sizes.clear();
  for (const auto& r : requests_to("/v1/sync/sign")) batch_sizes.push_back(r["items"]);
  EXPECT_EQ(batch_sizes, (std::vector<int>{1}));
  ASSERT_TRUE(backend->put(key("dup"), content));
  EXPECT_FALSE(backend->get(keys[7])->has_value());  // absent object, signed ahead
  EXPECT_EQ(requests_to("/v1/sync/sign").size(), 1u);

  // A failed batch stops the rest.
  vendor().reset();
  auto fresh = vendor().backend(token);
  script({{{"path", "/v1/sync/sign"}, {"times", 1}, {"status", 200}, {"json", {{"items", json::array()}}}}});
  EXPECT_EQ(fresh->presign(planned).error(), StorageError::fatal("官方同步 签名: 响应项数不符"));
  EXPECT_EQ(requests_to("/v1/sync/sign").size(), 1u);
}

TEST_F(Vendor, StoredSignatureIsReusedAtFortySecondsAndRenewedAtTwenty) {
  ManualClock clock;
  auto timed = vendor().backend(token, &clock);
  const std::int64_t expires = 2'000'000'000;
  // The store accepts the URLs for 15 minutes; the service claims the fixed expiry.
  script(json::array(), {{"expires_at", expires}});
  ASSERT_TRUE(timed->put(key("t"), as_bytes("v")));
  const std::vector<sync::PlannedTransfer> read = {{sync::PlannedTransfer::Kind::Get, key("t"), {}}};

  clock.seconds = expires - 40;
  vendor().reset();
  script(json::array(), {{"expires_at", expires}, {"expires_text", true}});
  ASSERT_TRUE(timed->presign(read));
  ASSERT_TRUE(timed->get(key("t")));
  EXPECT_EQ(requests_to("/v1/sync/sign").size(), 1u);  // signed ahead, reused by the transfer
  ASSERT_TRUE(timed->presign(read));
  EXPECT_EQ(requests_to("/v1/sync/sign").size(), 1u);  // still 40 s away: nothing to sign

  clock.seconds = expires - 20;
  auto got = timed->get(key("t"));
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(requests_to("/v1/sync/sign").size(), 2u);  // within 30 s: signed again first
  ASSERT_TRUE(timed->presign(read));
  EXPECT_EQ(requests_to("/v1/sync/sign").size(), 3u);  // and presign renews it too
}

TEST_F(Vendor, MethodsAreUpperCasedAndServerErrorsAreTransient) {
  script(json::array(), {{"lower_method", true}});
  ASSERT_TRUE(backend->put(key("m"), as_bytes("v")));
  EXPECT_EQ(utils::as_text(**backend->get(key("m"))), "v");
  script({answer("/v1/sync/stat", 500, nullptr)});
  EXPECT_EQ(backend->stat(key("m")).error(), StorageError::transient("官方同步 stat " + key("m") + ": HTTP 500"));
  script({answer("/v1/sync/stat", 200, "{]", true)});
  EXPECT_EQ(backend->stat(key("m")).error().kind, StorageError::Kind::Transient);
}

// The factory's vendor branch: the service URL it holds (trailing "/" dropped) and the stored
// access token make a working backend, and the round's account check reads it.
TEST_F(Vendor, FactoryBuildsAWorkingBackendFromTheServiceUrlAndTheToken) {
  ipc::SyncSettings settings;
  settings.backend = ipc::Backend{ipc::OfficialBackend{"acct-1", "me@example.com"}};
  settings.skip_cert_verify = true;  // never applies to the vendor service
  auto factory = sync::bind_backend_factory(vendor().base_url() + "//");
  auto built = factory(settings, token);
  ASSERT_TRUE(built) << built.error();
  ASSERT_TRUE((*built)->put(key("f"), as_bytes("via factory")));
  EXPECT_EQ(utils::as_text(**(*built)->get(key("f"))), "via factory");
  auto check = sync::check_account(**built, false);
  ASSERT_TRUE(check.account);
  EXPECT_EQ(check.account->used, 11u);
  EXPECT_FALSE(check.account_not_active);
  EXPECT_FALSE(check.urgent_gc);

  const std::string other = vendor().new_account({{"quota", 12}, {"state", "read_only"}});
  auto full = factory(settings, other);
  ASSERT_TRUE(full);
  ASSERT_TRUE((*full)->put(key("f"), as_bytes("via factory")));
  check = sync::check_account(**full, false);
  EXPECT_TRUE(check.account_not_active);
  EXPECT_TRUE(check.urgent_gc);  // 11 of 12 bytes
}

// Failures of every kind, with standard error captured: neither the token nor a signed URL
// shows up in an error text or on standard error.
TEST_F(Vendor, NeitherTheTokenNorASignedUrlIsEverShown) {
  char path[] = "/tmp/drel-vendor-stderr-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::fflush(stderr);
  const int saved = ::dup(2);
  ::dup2(fd, 2);
  std::vector<std::string> texts;
  auto note = [&](const StorageError& e) {
    texts.push_back(e.text);
    texts.push_back(sync::user_text(e));
  };
  script(json::array(), {{"expire_signatures", 4}});
  note(backend->get(key("a")).error());
  note(backend->put(key("a"), as_bytes("x")).error());
  script({answer("/v1/sync/list", 500, {{"message", "boom"}})});
  note(backend->list(key("")).error());
  script({answer("/v1/sync/sign", 200, "{\"items\":[{\"url\": \"http://x/?X-Amz-Signature=abc", true)});
  note(backend->get(key("b")).error());
  auto stranger = vendor().backend("tok-not-registered-Zq7");
  note(stranger->account_usage().error());
  note(stranger->get(key("c")).error());
  const std::string origin = vendor().base_url();
  script({{{"path", "/v1/sync/sign"},
           {"status", 200},
           {"json", {{"items", {{{"url", origin + "/__drel/storage/500?X-Amz-Signature=s"}, {"method", "GET"}}}}}}}});
  note(backend->get(key("d")).error());
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  const std::string logged = test_servers::read_file(path);
  ::close(fd);
  ::unlink(path);
  texts.push_back(logged);
  for (const auto& text : texts) {
    EXPECT_EQ(text.find(token), std::string::npos) << text;
    EXPECT_EQ(text.find("Zq7"), std::string::npos) << text;
    EXPECT_EQ(text.find("X-Amz-"), std::string::npos) << text;
    EXPECT_EQ(text.find(":" + std::to_string(vendor().s3_port())), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace drel::storage_tests
