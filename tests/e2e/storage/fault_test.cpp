// Backends against the scripted fault server: what no real server produces on demand
// (error statuses, broken or hostile multistatus and listing replies, slow bodies, redirects).
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drel-sync/net/http_request.h"
#include "test_backends.h"

namespace drel::storage_tests {
namespace {

using sync::StorageError;
using Kind = StorageError::Kind;
using nlohmann::json;
using utils::as_bytes;

// A view onto the shared server, which it does not own: it holds a bare pointer, and all Faults
// point at the same process. A Fault kept from an earlier start() therefore talks to the server as
// the latest start() left it, under the newer rules.
struct Fault {
  test_servers::ServerProcess* server;
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server->port()); }
  // Reads the whole log again on each call and parses one JSON object per line, oldest first. The
  // result is a snapshot, so ask only after the backend call under test has returned.
  std::vector<json> requests() const {
    std::vector<json> out;
    std::string text = test_servers::read_file(server->dir() / "requests.log");
    for (std::size_t pos = 0; pos < text.size();) {
      auto end = text.find('\n', pos);
      out.push_back(json::parse(text.substr(pos, end - pos)));
      pos = end + 1;
    }
    return out;
  }
  // Condenses the log to "METHOD path" so that a test can compare the exact sequence of requests.
  // The query string is a separate field of the log entry and does not show up here; the S3 tests
  // read it through requests().
  std::vector<std::string> request_lines() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    return out;
  }
};

// The shared fault server with a new rule list (tests run one after another).
Fault start(const json& rules) {
  // Rules are tried in order, and one with "times" drops out once it has been used that often. The
  // tests also count on the log starting afresh here, since they compare it whole although the
  // server is shared.
  auto& server = shared_server(ServerKind::Fault);
  // EXPECT, not ASSERT: the ASSERT macros return without a value and so cannot be used in a
  // function that returns one. A failed reload marks the test as failed but lets it run on.
  EXPECT_TRUE(test_servers::reload_fault_server(server, rules.dump()));
  return Fault{&server};
}

// Joins ready-made response elements under one root. The string is returned as json so that it can
// stand directly as a rule's "body".
json multistatus(const std::vector<std::string>& responses) {
  std::string body = R"(<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:">)";
  for (const auto& r : responses) body += r;
  body += "</D:multistatus>";
  return body;
}

// The href goes in as given, without XML or percent escaping, so callers pass it already encoded.
// The fixed date is 1704164645 in Unix seconds, the number the stat test expects back. The empty
// resourcetype is what marks the entry as a file.
std::string file_response(const std::string& href, int size) {
  return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop><D:getcontentlength>" + std::to_string(size) +
         "</D:getcontentlength><D:getlastmodified>Tue, 02 Jan 2024 03:04:05 GMT</D:getlastmodified>"
         "<D:resourcetype/></D:prop></D:propstat></D:response>";
}

// The collection element makes the entry a folder. It carries neither size nor date, so a reader
// must not require them here.
std::string dir_response(const std::string& href) {
  return "<D:response><D:href>" + href +
         "</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop></D:propstat></"
         "D:response>";
}

// One backend serves all cases, with one rule per status. The error text must hold the verb, the
// key relative to the base address and the status, for example "GET s401: HTTP 401".
TEST(WebdavFaults, StatusesBecomeTheirKinds) {
  const std::vector<std::pair<int, Kind>> cases = {
      {401, Kind::Auth},      {403, Kind::Auth},      {423, Kind::Transient}, {429, Kind::Transient},
      {500, Kind::Transient}, {503, Kind::Transient}, {507, Kind::Fatal},     {400, Kind::Fatal}};
  json rules = json::array();
  for (auto [status, kind] : cases) {
    // The path is anchored at both ends, so each key can meet only the rule for its own status.
    rules.push_back({{"path", "^/dav/s" + std::to_string(status) + "$"}, {"status", status}});
  }
  auto fault = start(rules);
  auto backend = make_webdav(fault.origin() + "/dav", "u", "p");
  for (auto [status, kind] : cases) {
    auto got = backend->get("s" + std::to_string(status));
    ASSERT_FALSE(got) << status;
    EXPECT_EQ(got.error().kind, kind) << status;
    EXPECT_EQ(got.error().text, "GET s" + std::to_string(status) + ": HTTP " + std::to_string(status));
  }
}

TEST(WebdavFaults, GetTreatsNotFoundAndConflictAsAbsentButDeleteFailsOnConflict) {
  // The same status for both verbs, so the difference in outcome can come only from the verb.
  auto fault = start(json::array({{{"method", "GET"}, {"status", 409}}, {{"method", "DELETE"}, {"status", 409}}}));
  auto backend = make_webdav(fault.origin() + "/dav", "u", "p");
  auto got = backend->get("a/b");
  ASSERT_TRUE(got);
  // Two layers: the outer result says that the request went well, the inner optional says whether
  // the object exists. Absent is thus a success holding nothing, not an error.
  EXPECT_FALSE(got->has_value());
  auto removed = backend->remove("a/b");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text, "DELETE a/b: HTTP 409");
}

TEST(WebdavFaults, RedirectsAreNotFollowed) {
  // The second rule is bait. A client that followed the redirect would get a 200 with a body, and
  // a second line would appear in the log.
  auto fault = start(json::array(
      {{{"path", "^/dav/moved$"}, {"status", 302}, {"headers", {{"Location", "http://127.0.0.1:{port}/dav/other"}}}},
       {{"path", "^/dav/other$"}, {"status", 200}, {"body", "followed"}}}));
  auto backend = make_webdav(fault.origin() + "/dav", "u", "p");
  auto got = backend->get("moved");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::Fatal);
  EXPECT_EQ(got.error().text, "GET moved: HTTP 302");
  EXPECT_THAT(fault.request_lines(), ::testing::ElementsAre("GET /dav/moved"));
}

TEST(WebdavFaults, UploadCreatesMissingParentsThenRetriesOnceAfterConflict) {
  // Only the first PUT meets the 409: that rule is used up after one request, and the next PUT
  // falls through to the 201 rule.
  auto fault = start(json::array({{{"method", "MKCOL"}, {"status", 201}},
                                  {{"method", "PUT"}, {"times", 1}, {"status", 409}},
                                  {{"method", "PUT"}, {"status", 201}}}));
  auto backend = make_webdav(fault.origin() + "/dav/DrelInput", "u", "p");
  // Parents are created from the top down before the PUT. The 409 makes the backend create them
  // all again, although both MKCOLs had just succeeded, and then send the PUT a second time. The
  // base folder DrelInput itself is not created by an upload.
  ASSERT_TRUE(backend->put("a/b/c", as_bytes("x")));
  EXPECT_THAT(fault.request_lines(), ::testing::ElementsAre("MKCOL /dav/DrelInput/a/", "MKCOL /dav/DrelInput/a/b/",
                                                            "PUT /dav/DrelInput/a/b/c", "MKCOL /dav/DrelInput/a/",
                                                            "MKCOL /dav/DrelInput/a/b/", "PUT /dav/DrelInput/a/b/c"));
  // The folders are known now: the next upload below them sends the PUT alone.
  ASSERT_TRUE(backend->put("a/b/d", as_bytes("y")));
  EXPECT_EQ(fault.request_lines().back(), "PUT /dav/DrelInput/a/b/d");
  // Six requests from the first upload plus the single PUT of the second.
  EXPECT_EQ(fault.request_lines().size(), 7u);
  auto put = fault.requests().back();
  EXPECT_EQ(put["headers"]["Content-Type"], "application/octet-stream");
  // The credentials go out with the request unasked: no rule here ever answers 401.
  EXPECT_EQ(put["headers"]["Authorization"], "Basic dTpw");
}

TEST(WebdavFaults, SecondConflictIsReturnedAndMkcol405CountsAsExisting) {
  // Without "times" the PUT rule never runs out, so the retry meets the same 409. If a 405 on
  // MKCOL counted as a failure, no PUT would be sent at all.
  auto fault = start(json::array({{{"method", "MKCOL"}, {"status", 405}}, {{"method", "PUT"}, {"status", 409}}}));
  auto backend = make_webdav(fault.origin() + "/dav", "u", "p");
  auto put = backend->put("a/k", as_bytes("x"));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind, Kind::Fatal);
  EXPECT_EQ(put.error().text, "PUT a/k: HTTP 409");
  // Two rounds of MKCOL and PUT, then the backend gives up; a third round would show up here.
  EXPECT_THAT(fault.request_lines(),
              ::testing::ElementsAre("MKCOL /dav/a/", "PUT /dav/a/k", "MKCOL /dav/a/", "PUT /dav/a/k"));
}

TEST(WebdavFaults, CreateStorageDirIgnoresRefusalsAboveTheLastLevel) {
  // Every level answers 403, yet the walk goes on down through a and a/b. Only the refusal of
  // a/b/c, the storage folder itself, is returned, which the path in the error text proves.
  auto fault = start(json::array({{{"method", "MKCOL"}, {"path", "^/a/$"}, {"status", 403}},
                                  {{"method", "MKCOL"}, {"path", "^/a/b/$"}, {"status", 403}},
                                  {{"method", "MKCOL"}, {"path", "^/a/b/c/$"}, {"status", 403}}}));
  auto backend = make_webdav(fault.origin() + "/a/b/c", "u", "p");
  auto made = backend->create_storage_dir();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, Kind::Auth);
  EXPECT_EQ(made.error().text, "MKCOL a/b/c: HTTP 403");

  // This replaces the rules and the log of the same server, so `fault` must not be used for the
  // first half's requests from here on.
  auto transient = start(json::array({{{"method", "MKCOL"}, {"status", 503}}}));
  auto backend2 = make_webdav(transient.origin() + "/a/b/c", "u", "p");
  auto made2 = backend2->create_storage_dir();
  ASSERT_FALSE(made2);
  // A 503 is no refusal: it ends the walk at the top level, after one request. The path in these
  // errors counts from the server's root, not from the base address.
  EXPECT_EQ(made2.error().text, "MKCOL a: HTTP 503");
  EXPECT_EQ(transient.request_lines().size(), 1u);
}

TEST(WebdavFaults, AProxyRefusingItsCredentialsIsTransient) {
  auto fault = start(json::array({{{"status", 407}, {"headers", {{"Proxy-Authenticate", "Basic realm=\"p\""}}}}}));
  // Stands in for the process environment, so the test does not depend on the proxy settings of
  // the machine it runs on. It captures `fault` by reference and must not outlive it.
  sync::EnvLookup via_fault = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "HTTP_PROXY") return fault.origin();
    return std::nullopt;
  };
  // Through the proxy, the 407 is the proxy's refusal; straight from a server it is a status
  // like any other.
  auto proxied = make_webdav("http://dav.example.invalid/dav", "u", "p", false, {}, via_fault)->get("k");
  // Names under .invalid are reserved and never resolve, so a 407 can have come only from the
  // proxy.
  ASSERT_FALSE(proxied);
  EXPECT_EQ(proxied.error().kind, Kind::Transient) << proxied.error().text;
  EXPECT_THAT(proxied.error().text, ::testing::EndsWith("HTTP 407"));
  // The same rule answers again, now as the target server itself; only the route differs, and with
  // it the kind.
  auto direct = make_webdav(fault.origin() + "/dav", "u", "p")->get("k");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().kind, Kind::Fatal) << direct.error().text;
}

TEST(WebdavFaults, BadXmlIsAFatalParseError) {
  // The last is a captive portal's page answered with 200: no listing, never an empty folder.
  for (auto [status, body] :
       {std::pair{207, "<multistatus><response>"}, std::pair{200, "<html><body>Sign in</body></html>"}}) {
    // The two bodies fail differently: the first breaks off and is not XML, the second is
    // well-formed. Parsing without an error is therefore not enough; the reply must also be a
    // multistatus.
    auto fault = start(json::array({{{"method", "PROPFIND"}, {"status", status}, {"body", body}}}));
    auto backend = make_webdav(fault.origin() + "/dav", "u", "p");
    auto listed = backend->list("x/");
    ASSERT_FALSE(listed) << body;
    EXPECT_EQ(listed.error().kind, Kind::Fatal);
    // Only the prefix is compared, because what follows it depends on the reason for the failure.
    EXPECT_TRUE(listed.error().text.starts_with("PROPFIND 响应解析失败: ")) << listed.error().text;
  }
}

TEST(WebdavFaults, HostileHrefsNeverLeaveTheFolderNorLoop) {
  // The root names itself, a folder outside the base, an unsafe key, a parent and a sibling
  // as sub-folders; "d/" then names its own parent and itself again.
  json root = multistatus({dir_response("/dav/"), file_response("/dav/ok.txt", 3), file_response("/elsewhere/x", 1),
                           file_response("/dav/a/../../etc/passwd", 9), dir_response("/dav/d/"),
                           dir_response("http://127.0.0.1:{port}/dav/d/"), dir_response("/"),
                           file_response("/dav/%E4%B8%AD.txt", 5)});
  // Seen from "d/", only "/dav/d/f" is new and inside. Following "/dav/" or the repeated "/dav/d/"
  // would loop, and "/dav/other/" lies beside the folder being read.
  json sub = multistatus({dir_response("/dav/d/"), dir_response("/dav/"), dir_response("/dav/d/"),
                          file_response("/dav/d/f", 7), dir_response("/dav/other/")});
  // Only these two folders have a rule. The root reply names "d/" twice, once as a path and once
  // as a full URL, and both must count as the same folder.
  auto fault = start(json::array({{{"method", "PROPFIND"}, {"path", "^/dav/$"}, {"status", 207}, {"body", root}},
                                  {{"method", "PROPFIND"}, {"path", "^/dav/d/$"}, {"status", 207}, {"body", sub}}}));
  auto backend = make_webdav(fault.origin() + "/dav", "u", "p");
  ::testing::internal::CaptureStderr();
  auto listed = backend->list("");
  // Taken before the first ASSERT: a failing ASSERT leaves the test at once, and stderr would stay
  // captured for the tests after it.
  std::string warnings = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(listed) << listed.error().text;
  std::vector<std::string> keys;
  for (const auto& e : *listed) keys.push_back(e.key);
  // The order is that of the keys, not of arrival: "d/f" comes from the second reply but stands
  // first. The escaped name in the href comes back decoded.
  EXPECT_THAT(keys, ::testing::ElementsAre("d/f", "ok.txt", "中.txt"));
  // One request per folder, which shows that neither the parent, the repeated entries nor "/" was
  // followed.
  EXPECT_THAT(fault.request_lines(), ::testing::ElementsAre("PROPFIND /dav/", "PROPFIND /dav/d/"));
  EXPECT_NE(warnings.find("[drel-sync] 忽略不安全的 WebDAV href: \"/dav/a/../../etc/passwd\""), std::string::npos)
      << warnings;
}

TEST(WebdavFaults, AListingWhollyOutsideTheFolderIsReportedOnce) {
  // Both entries lie outside the base, so nothing is left to list. The call still succeeds with an
  // empty list, and the warning is the only sign of a wrong address.
  json body = multistatus({file_response("/other/a", 1), file_response("/other/b", 1)});
  auto fault = start(json::array({{{"method", "PROPFIND"}, {"status", 207}, {"body", body}}}));
  auto backend = make_webdav(fault.origin() + "/dav", "u", "p");
  ::testing::internal::CaptureStderr();
  auto listed = backend->list("devices/");
  std::string warnings = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  // Comparing all of stderr, not searching in it, proves that two foreign entries give one warning
  // and no other output.
  EXPECT_EQ(warnings, "[drel-sync] PROPFIND devices/ 返回的条目都不在存储目录下，请检查 WebDAV 地址\n");
}

TEST(WebdavFaults, StatAndQuotaReadTheirReplies) {
  // The href is percent-encoded while the test asks for the plain key "k x", so the key has to be
  // encoded for the request.
  json stat_body = multistatus({file_response("/dav/k%20x", 12)});
  json folder_body = multistatus({dir_response("/dav/folder")});
  // Written to be awkward: a lowercase prefix in place of D, a plus sign before one number and
  // spaces around the other. It must still read as 23 used and 100 available.
  json quota_body = R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:"><d:response><d:propstat><d:prop>
      <d:quota-available-bytes>+100</d:quota-available-bytes><d:quota-used-bytes> 23 </d:quota-used-bytes>
      </d:prop></d:propstat></d:response></d:multistatus>)";
  // The three rules for "/dav/" are each good for one request, so the quota() calls below get 207,
  // 405 and 403 in that order. Another quota() call in between would shift the replies.
  auto fault = start(
      json::array({{{"method", "PROPFIND"}, {"path", "^/dav/k%20x$"}, {"status", 207}, {"body", stat_body}},
                   {{"method", "PROPFIND"}, {"path", "^/dav/folder$"}, {"status", 207}, {"body", folder_body}},
                   {{"method", "PROPFIND"}, {"path", "^/dav/$"}, {"times", 1}, {"status", 207}, {"body", quota_body}},
                   {{"method", "PROPFIND"}, {"path", "^/dav/$"}, {"times", 1}, {"status", 405}},
                   {{"method", "PROPFIND"}, {"path", "^/dav/$"}, {"times", 1}, {"status", 403}}}));
  auto backend = make_webdav(fault.origin() + "/dav", "u", "p");
  auto st = backend->stat("k x");
  ASSERT_TRUE(st && st->has_value());
  EXPECT_EQ((*st)->size, 12u);
  EXPECT_EQ((*st)->modified, 1704164645);
  auto folder = backend->stat("folder");
  ASSERT_TRUE(folder);
  // A folder is not an object: stat on one succeeds but reports it as absent.
  EXPECT_FALSE(folder->has_value());
  auto quota = backend->quota();
  ASSERT_TRUE(quota && quota->has_value());
  EXPECT_EQ(**quota, (sync::StorageQuota{23, 100, std::nullopt}));
  EXPECT_EQ(backend->quota(), std::nullopt);  // 405: no quota
  auto refused = backend->quota();
  ASSERT_FALSE(refused);
  // Unlike the 405, a refusal is passed on as an error and not taken to mean that the server has
  // no quota.
  EXPECT_EQ(refused.error().kind, Kind::Auth);
  // The first request is the stat of "k x". Depth 0 asks about the resource alone and not about
  // its members.
  auto propfind = fault.requests().front();
  EXPECT_EQ(propfind["headers"]["Depth"], "0");
  EXPECT_EQ(propfind["headers"]["Content-Type"], "application/xml; charset=utf-8");
}

TEST(TransferFaults, StalledBodyTimesOutAndCancelStopsAtOnce) {
  // The pause between pieces of the body is longer than the one-second stall limit below, so the
  // read gives up while the server still has data to send.
  auto fault = start(json::array({{{"method", "GET"}, {"status", 200}, {"body", "abcdefgh"}, {"chunk_delay", 3}}}));
  sync::HttpLimits limits;
  limits.stall_timeout = std::chrono::seconds(1);
  auto backend = make_webdav(fault.origin() + "/dav", "u", "p", false, limits);
  auto got = backend->get("slow");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::Transient);
  EXPECT_TRUE(got.error().text.starts_with("GET slow: 读取响应失败: Network Error: ")) << got.error().text;

  // Shared between the agent and the thread below; setting it is the only way the test interrupts
  // the transfer.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  sync::AgentOptions options{false, false, "127.0.0.1", cancel, {}};
  auto agent = sync::build_http_agent(options);
  sync::WebdavBackend cancellable({fault.origin() + "/dav", "u", "p", agent});
  // Waits long enough for the request to be under way, so that the flag is raised in the middle of
  // the body and not before the start.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel->store(true);
  });
  const auto begin = std::chrono::steady_clock::now();
  auto cancelled = cancellable.get("slow");
  // Joined before any ASSERT can leave the test: destroying a thread that is still joinable ends
  // the whole process.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), sync::StorageError::cancelled("GET slow"));
  // The bound equals the server's pause between pieces, so waiting for the next piece before
  // looking at the flag would be too slow.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
}

TEST(TransferFaults, OrdinaryRequestsHaveADeadline) {
  json body = multistatus({file_response("/dav/a", 1)});
  // The counterpart of the stalled body: pieces keep coming with short gaps, so progress never
  // stops for long. What ends the request is the 500 ms limit on the whole exchange.
  auto fault = start(json::array({{{"method", "PROPFIND"}, {"status", 207}, {"body", body}, {"chunk_delay", 0.05}}}));
  sync::HttpLimits limits;
  limits.request_deadline = std::chrono::milliseconds(500);
  auto backend = make_webdav(fault.origin() + "/dav", "u", "p", false, limits);
  auto listed = backend->list("");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, Kind::Transient);
  // The gap before the colon is the empty folder name passed to list().
  EXPECT_TRUE(listed.error().text.starts_with("PROPFIND : 读取响应失败: Network Error: ")) << listed.error().text;
}

TEST(TransferFaults, HugeBodiesAreCutAtTheCap) {
  auto fault =
      start(json::array({{{"path", "^/dav/huge$"}, {"status", 200}, {"body_repeat", {"0123456789", 100000}}}}));
  sync::HttpLimits limits;
  limits.body_cap = 4096;
  auto backend = make_webdav(fault.origin() + "/dav", "u", "p", false, limits);
  auto huge = backend->get("huge");
  ASSERT_TRUE(huge && huge->has_value());
  // The server offers 10 x 100000 = 1000000 bytes. The surplus is dropped without an error, so a
  // body of exactly the cap's size may be a truncated one.
  EXPECT_EQ((*huge)->size(), 4096u);
}

// A body read as it arrives stops at the same cap: a server that never ends it does not hold
// the reader until it is cancelled.
TEST(TransferFaults, StreamedBodiesAreCutAtTheCapToo) {
  auto fault =
      start(json::array({{{"path", "^/dav/huge$"}, {"status", 200}, {"body_repeat", {"0123456789", 100000}}}}));
  sync::HttpLimits limits;
  limits.body_cap = 4096;
  auto backend = make_webdav(fault.origin() + "/dav", "u", "p", false, limits);
  std::string sunk;
  // The pieces are appended as they come, so the total does not depend on how the body was split.
  // The returned flag says whether the object was found, as the inner optional does for get().
  auto found = backend->get_into("huge", [&](utils::ByteView piece) { sunk += utils::as_text(piece); });
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_TRUE(*found);
  EXPECT_EQ(sunk.size(), 4096u);
  EXPECT_TRUE(sunk.starts_with("0123456789"));
}

TEST(TransferFaults, RefusedConnectionIsTransient) {
  // Nothing listens on the port just picked, so the connection is refused without the fault server
  // taking part.
  const int port = test_servers::free_loopback_port();
  auto backend = make_webdav("http://127.0.0.1:" + std::to_string(port) + "/dav", "u", "p");
  auto got = backend->get("k");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::Transient);
  EXPECT_TRUE(got.error().text.starts_with("GET k: Connection Failed: ")) << got.error().text;
}

TEST(TransferFaults, AnUnknownHostIsTransientAndNamedSo) {
  // The reserved .invalid name makes the lookup fail on any machine, with no server needed.
  auto got = make_webdav("http://dav.example.invalid/dav", "u", "p")->get("k");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::Transient);
  EXPECT_TRUE(got.error().text.starts_with("GET k: Dns Failed: ")) << got.error().text;
}

// The client reaches only the proxy: what keeps the request from its target there is named as
// the proxy's failure.
TEST(TransferFaults, AProxyThatRefusesTheTunnelOrCannotBeReachedIsNamedSo) {
  // The order of the rules matches the order of the cases below: the first CONNECT uses up the 407
  // and the second gets the 502. Reordering the cases would swap the expected texts.
  auto fault = start(json::array({{{"method", "CONNECT"},
                                   {"times", 1},
                                   {"status", 407},
                                   {"headers", {{"Proxy-Authenticate", "Basic realm=\"p\""}}}},
                                  {{"method", "CONNECT"}, {"status", 502}}}));
  const int closed_port = test_servers::free_loopback_port();
  const struct {
    std::string proxy;
    std::string text;
  } cases[] = {
      {fault.origin(), "GET k: Provided proxy credentials are incorrect: "},
      {fault.origin(), "GET k: Proxy failed to connect: "},
      {"http://127.0.0.1:" + std::to_string(closed_port), "GET k: Proxy failed to connect: "},
  };
  for (const auto& c : cases) {
    // Made anew for each case because it captures `c` by reference. It answers to HTTP_PROXY
    // alone, which is enough for the https address below.
    sync::EnvLookup via_proxy = [&](std::string_view name) -> std::optional<std::string> {
      if (name == "HTTP_PROXY") return c.proxy;
      return std::nullopt;
    };
    // An https target makes the client ask the proxy for a tunnel with CONNECT. That is why the
    // 407 is worded differently here than for the plain http request in
    // AProxyRefusingItsCredentialsIsTransient.
    auto got = make_webdav("https://dav.example.invalid/dav", "u", "p", false, {}, via_proxy)->get("k");
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().kind, Kind::Transient) << got.error().text;
    EXPECT_TRUE(got.error().text.starts_with(c.text)) << got.error().text;
  }
}

// Keys must already be URL-encoded, as they are written out unchanged. `tail` takes the paging
// elements, so that a test can send them whole, contradictory or not at all. Size and date are the
// same for each key.
json s3_page(const std::vector<std::string>& keys, const std::string& tail) {
  std::string body =
      R"(<?xml version="1.0" encoding="UTF-8"?><ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)";
  for (const auto& k : keys) {
    body += "<Contents><Key>" + k +
            "</Key><LastModified>2024-01-02T03:04:05.000Z</LastModified><ETag>&quot;x&quot;</ETag><Size>4</Size></"
            "Contents>";
  }
  return body + tail + "</ListBucketResult>";
}

// Points the backend at the fault server and leaves the other options at their defaults.
std::unique_ptr<sync::S3Backend> s3_on(const Fault& fault, const std::string& prefix = "") {
  S3Options o;
  o.endpoint = fault.origin();
  o.prefix = prefix;
  return make_s3(o);
}

TEST(S3Faults, ListingPagesDecodeKeysAndDropForeignOnes) {
  auto fault = start(json::array(
      {{{"method", "GET"},
        {"times", 1},
        {"status", 200},
        {"body", s3_page({"p/a+b%2Bc", "p/%E4%B8%AD", "elsewhere/x"},
                         "<IsTruncated>true</IsTruncated><NextContinuationToken>t1</NextContinuationToken>")}},
       {{"method", "GET"}, {"status", 200}, {"body", s3_page({"p/z"}, "<IsTruncated>false</IsTruncated>")}}}));
  auto backend = s3_on(fault, "p");
  auto listed = backend->list("");
  ASSERT_TRUE(listed) << listed.error().text;
  ASSERT_EQ(listed->size(), 3u);
  // The order of decoding matters: "+" becomes a space and "%2B" a plus, so "a+b%2Bc" gives "a
  // b+c". Turning the plus signs into spaces last would lose the real one. The prefix "p/" is cut
  // off as well.
  EXPECT_EQ((*listed)[0].key, "a b+c");
  EXPECT_EQ((*listed)[1].key, "中");
  EXPECT_EQ((*listed)[2].key, "z");
  EXPECT_EQ((*listed)[0].modified, 1704164645);
  // The follow-up request must repeat the whole query and not just add the token. The prefix "p"
  // is sent as "p/", which keeps keys such as "pq" out.
  auto second = fault.requests()[1]["query"].get<std::string>();
  EXPECT_NE(second.find("continuation-token=t1"), std::string::npos);
  EXPECT_NE(second.find("list-type=2"), std::string::npos);
  EXPECT_NE(second.find("encoding-type=url"), std::string::npos);
  EXPECT_NE(second.find("prefix=p%2F"), std::string::npos);
  EXPECT_NE(second.find("X-Amz-Expires=3600"), std::string::npos);
}

TEST(S3Faults, ListingsThatWouldLoopOrEndEarlyFail) {
  struct Case {
    std::string tail;
    std::string error;
  };
  // In the first case the flag counts as true despite its spaces and capitals, but no token says
  // where to go on. In the second the token alone makes the listing continue, and the next page
  // returns the same one.
  const Case cases[] = {
      {"<IsTruncated> TRUE </IsTruncated>", "S3 list 响应解析失败: IsTruncated 为 true 但缺少 NextContinuationToken"},
      {"<NextContinuationToken>same</NextContinuationToken>", "S3 list: 翻页游标未前进"},
  };
  for (const auto& c : cases) {
    auto fault = start(json::array({{{"method", "GET"}, {"status", 200}, {"body", s3_page({"a"}, c.tail)}}}));
    auto listed = s3_on(fault)->list("");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind, Kind::Fatal);
    EXPECT_EQ(listed.error().text, c.error);
    // One request for the missing token, two for the repeated one: the second page is needed to
    // see that the token did not move.
    EXPECT_LE(fault.requests().size(), 2u);
  }
}

TEST(S3Faults, MalformedListingsAreFatal) {
  // In turn: no ETag, a negative size, an Owner with only an ID, a document that breaks off, and a
  // web page that is well-formed but no listing. A single bad entry fails the whole listing; it is
  // not skipped.
  const std::string bodies[] = {
      R"(<ListBucketResult><Contents><Key>a</Key><LastModified>x</LastModified><Size>1</Size></Contents></ListBucketResult>)",
      R"(<ListBucketResult><Contents><Key>a</Key><LastModified>x</LastModified><ETag>e</ETag><Size>-1</Size></Contents></ListBucketResult>)",
      R"(<ListBucketResult><Contents><Key>a</Key><LastModified>x</LastModified><ETag>e</ETag><Size>1</Size><Owner><ID>i</ID></Owner></Contents></ListBucketResult>)",
      R"(<ListBucketResult><Contents>)",
      R"(<html><head><title>Wi-Fi</title></head><body>Sign in</body></html>)",
  };
  for (const auto& body : bodies) {
    auto fault = start(json::array({{{"method", "GET"}, {"status", 200}, {"body", body}}}));
    auto listed = s3_on(fault)->list("");
    ASSERT_FALSE(listed) << body;
    EXPECT_EQ(listed.error().kind, Kind::Fatal);
    EXPECT_TRUE(listed.error().text.starts_with("S3 list 响应解析失败: ")) << listed.error().text;
  }
}

TEST(S3Faults, StatReadsHeadersAndDeleteAcceptsNotFound) {
  // Only the end of the path is matched, so the rules hold whatever stands before the key.
  auto fault = start(
      json::array({{{"method", "HEAD"}, {"path", "k1$"}, {"status", 200}, {"headers", {{"Last-Modified", "garbage"}}}},
                   {{"method", "HEAD"},
                    {"path", "k2$"},
                    {"status", 200},
                    {"headers", {{"Last-Modified", " Tue, 02 Jan 2024 03:04:05 GMT "}}},
                    {"body", "12345"}},
                   {{"method", "DELETE"}, {"status", 404}},
                   {{"method", "PUT"}, {"status", 503}}}));
  auto backend = s3_on(fault);
  auto k1 = backend->stat("k1");
  ASSERT_TRUE(k1 && k1->has_value());
  EXPECT_EQ((*k1)->size, 0u);  // the fault server's Content-Length is 0 here
  // An unreadable date costs only the date: the object still counts as found.
  EXPECT_FALSE((*k1)->modified.has_value());
  auto k2 = backend->stat("k2");
  ASSERT_TRUE(k2 && k2->has_value());
  // A HEAD reply carries no body, so the 5 comes from the Content-Length header. The spaces around
  // the date do not keep it from being read.
  EXPECT_EQ((*k2)->size, 5u);
  EXPECT_EQ((*k2)->modified, 1704164645);
  // The object is gone either way, so deleting a missing one counts as done.
  EXPECT_TRUE(backend->remove("gone"));
  auto put = backend->put("k", as_bytes("x"));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind, Kind::Transient);
  EXPECT_EQ(put.error().text, "S3 PUT k: HTTP 503");
  // Covers HEAD, DELETE and PUT alike. WebDAV uploads differ: they do send a Content-Type.
  for (const auto& r : fault.requests()) EXPECT_FALSE(r["headers"].contains("Content-Type")) << r.dump();
}

}  // namespace
}  // namespace drel::storage_tests
