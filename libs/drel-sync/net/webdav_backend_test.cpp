#include "drel-sync/net/webdav_backend.h"

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

constexpr std::string_view kBase = "http://127.0.0.1:1/dav";

// A server whose every folder holds one file (unless `files` is false) and names two new
// sub-folders, up to `answers` answers (then empty folders); the flag, when given, is set while
// answer `cancel_at` is given.
struct EverNewFolders {
  bool files = true;
  int answers = 1000;
  int cancel_at = 0;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();

  HttpExchange operator()(const HttpRequest& request) const {
    const std::string path = request.url.substr(std::string_view("http://127.0.0.1:1").size());
    asked->push_back(path);
    const int answer = static_cast<int>(asked->size());
    if (answer == cancel_at) cancel->store(true);
    std::string body = R"(<?xml version="1.0"?><D:multistatus xmlns:D="DAV:">)";
    body += "<D:response><D:href>" + path + "</D:href><D:resourcetype><D:collection/></D:resourcetype></D:response>";
    if (answer <= answers) {
      if (files)
        body += "<D:response><D:href>" + path + "f</D:href><D:getcontentlength>1</D:getcontentlength></D:response>";
      for (const char* name : {"a", "b"}) {
        body += "<D:response><D:href>" + path + name + std::to_string(answer) + "/</D:href></D:response>";
      }
    }
    body += "</D:multistatus>";
    HttpExchange reply;
    reply.status = 207;
    reply.head_complete = true;
    reply.body.assign(body.begin(), body.end());
    return reply;
  }
};

std::unique_ptr<WebdavBackend> backend_on(const EverNewFolders& server, ListingLimits limits) {
  AgentOptions options{false};
  options.cancel = server.cancel;
  options.exchange_source = server;
  WebdavConfig config{std::string(kBase), "u", "p", build_http_agent(std::move(options))};
  config.listing_limits = limits;
  return std::make_unique<WebdavBackend>(std::move(config));
}

TEST(WebdavBackend, AWalkThatKeepsFindingFoldersFailsAsMalformedOncePastItsBound) {
  struct Case {
    ListingLimits limits;
    bool files;
    std::string error;
    std::size_t folders_asked;
  };
  const Case cases[] = {
      // Each folder names its sub-folders one level down: the ninth level is never entered.
      {kListingLimits, true, "PROPFIND 响应解析失败: 目录层级过深", 9},
      {{.max_folders = 10, .max_depth = 100}, true, "PROPFIND 响应解析失败: 列举的目录过多", 5},
      {{.max_objects = 3}, true, "PROPFIND 响应解析失败: 列举的对象过多", 4},
      // Folder names count as key text beside the objects' keys.
      {{.max_key_bytes = 200}, true, "PROPFIND 响应解析失败: 列举的键名总量过大", 3},
      // Folder after folder without a file is no fault of its own: the folder bound ends it.
      {{.max_folders = 10, .max_depth = 1000}, false, "PROPFIND 响应解析失败: 列举的目录过多", 5},
      {{.max_depth = 100, .max_requests = 6}, true, "PROPFIND 响应解析失败: 列举的请求过多", 6},
  };
  for (const auto& c : cases) {
    EverNewFolders server{.files = c.files};
    auto listed = backend_on(server, c.limits)->list("drelinput-sync/v1/");
    ASSERT_FALSE(listed) << c.error;
    EXPECT_EQ(listed.error(), StorageError::fatal(c.error));
    EXPECT_EQ(server.asked->size(), c.folders_asked) << c.error;
  }
}

TEST(WebdavBackend, AWalkWithinItsBoundListsEveryFolder) {
  EverNewFolders server{.answers = 2};
  auto listed = backend_on(server, kListingLimits)->list("drelinput-sync/v1/");
  ASSERT_TRUE(listed) << listed.error().text;
  EXPECT_EQ(listed->size(), 2u);
  EXPECT_EQ(server.asked->size(), 5u);
}

TEST(WebdavBackend, TheCancelFlagStopsAWalkBeforeItsNextFolder) {
  EverNewFolders server{.answers = 3, .cancel_at = 2, .cancel = std::make_shared<std::atomic<bool>>(false)};
  auto listed = backend_on(server, kListingLimits)->list("drelinput-sync/v1/");
  ASSERT_FALSE(listed);
  // Naming the folder that was not asked for.
  EXPECT_EQ(listed.error(), StorageError::cancelled("PROPFIND drelinput-sync/v1/a1/a2/"));
  EXPECT_EQ(server.asked->size(), 2u);
}

// A reply that sends `body` padded with spaces before its last tag to `size` bytes.
HttpExchangeSource padded_reply(std::string body, std::size_t size) {
  const std::size_t last_tag = body.rfind('<');
  body.insert(last_tag, std::string(size - body.size(), ' '));
  return [body](const HttpRequest&) {
    HttpExchange reply;
    reply.status = 207;
    reply.head_complete = true;
    reply.body.assign(body.begin(), body.end());
    return reply;
  };
}

std::unique_ptr<WebdavBackend> backend_answering(HttpExchangeSource source) {
  AgentOptions options{false};
  options.exchange_source = std::move(source);
  return std::make_unique<WebdavBackend>(
      WebdavConfig{std::string(kBase), "u", "p", build_http_agent(std::move(options))});
}

// A quota reply is read up to 1 MiB; a longer one is no quota reply.
TEST(WebdavBackend, AQuotaReplyIsReadUpToOneMebibyte) {
  constexpr std::size_t kCap = std::size_t{1024} * 1024;
  const std::string reply = "<multistatus><quota-used-bytes>10</quota-used-bytes></multistatus>";
  auto quota = backend_answering(padded_reply(reply, kCap))->quota();
  ASSERT_TRUE(quota) << quota.error().text;
  EXPECT_EQ(*quota, (StorageQuota{10, std::nullopt, std::nullopt}));
  quota = backend_answering(padded_reply(reply, kCap + 1))->quota();
  ASSERT_TRUE(quota) << quota.error().text;
  EXPECT_EQ(*quota, std::nullopt);
}

// A folder may hold millions of objects: its listing is read past the caps of the small replies.
TEST(WebdavBackend, AFolderListingIsNotHeldToTheCapOfSmallReplies) {
  const std::string reply =
      "<multistatus><response><href>/dav/drelinput-sync/v1/k</href><getcontentlength>3</getcontentlength>"
      "</response></multistatus>";
  auto listed = backend_answering(padded_reply(reply, std::size_t{17} * 1024 * 1024))->list("drelinput-sync/v1/");
  ASSERT_TRUE(listed) << listed.error().text;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().key, "drelinput-sync/v1/k");
}

}  // namespace
}  // namespace drel::sync
