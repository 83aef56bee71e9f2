/*
 * Checks the gate for signed transfers with one table: each row gives a request, the operation
 * wanted, whether plain http is allowed, and the expected verdict. The first rows are accepted
 * forms, and the later ones mostly differ from them in a single respect, so a failure points to
 * one rule.
 */
#include "drel-sync/net/official/signed_request_check.h"

#include <gtest/gtest.h>

namespace drel::sync {
namespace {

using Op = TransferSpec::Op;

// Each case changes one thing in an otherwise acceptable signed download or upload.
TEST(SignedRequestCheck, OnlyThePlainTransferOfTheRequestedKindPasses) {
  // Carries a query string, as signed URLs do, so the rows that pass also show that a query is
  // accepted.
  const std::string url = "https://store.example.com/bucket/k?X-Amz-Signature=ab";
  const struct {
    // Printed when a row fails, as the rows have no other label.
    const char* what;
    Op op;
    // Filled by position as URL, method, headers and expiry, so reordering SignedRequest's fields
    // would upset the rows. The NUL row gives its length of 3, because a string built from the
    // bare literal would end at "1" and pass.
    SignedRequest request;
    // Widens only the choice of scheme. The same loopback http URL fails with false and passes
    // with true, while ftp, file and user info fail even with true.
    bool plain_http_allowed;
    // Reserved names must be refused in any letter case, hence rows such as "content-LENGTH" and
    // "AUTHORIZATION".
    bool acceptable;
  } cases[] = {
      {"download", Op::Get, {url, "GET", {{"x-amz-meta-n", "1"}}, {}}, false, true},
      {"upload", Op::Put, {url, "PUT", {{"Content-MD5", "kAFQmDzST7DWlj99KOF/cg=="}}, {}}, false, true},
      {"token characters", Op::Get, {url, "GET", {{"X-A!#$%&'*+-.^_`|~z9", "v"}}, {}}, false, true},
      {"upload signed for a download", Op::Get, {url, "PUT", {}, {}}, false, false},
      {"download signed for an upload", Op::Put, {url, "GET", {}, {}}, false, false},
      {"other method", Op::Get, {url, "DELETE", {}, {}}, false, false},
      {"smuggled request line",
       Op::Get,
       {url, "DELETE /admin HTTP/1.1\r\nHost: internal\r\n\r\nGET", {}, {}},
       false,
       false},
      {"value with a line", Op::Get, {url, "GET", {{"x-amz-meta-n", "1\r\nInjected-Line: yes"}}, {}}, false, false},
      {"value with a bare LF", Op::Get, {url, "GET", {{"x-n", "1\nInjected-Line: yes"}}, {}}, false, false},
      {"value with NUL", Op::Get, {url, "GET", {{"x-n", std::string("1\0x", 3)}}, {}}, false, false},
      {"name with a space", Op::Get, {url, "GET", {{"x n", "1"}}, {}}, false, false},
      {"name with a colon", Op::Get, {url, "GET", {{"x:n", "1"}}, {}}, false, false},
      {"empty name", Op::Get, {url, "GET", {{"", "1"}}, {}}, false, false},
      {"Host", Op::Get, {url, "GET", {{"Host", "internal"}}, {}}, false, false},
      {"Cookie", Op::Get, {url, "GET", {{"cookie", "session=1"}}, {}}, false, false},
      {"Authorization", Op::Put, {url, "PUT", {{"AUTHORIZATION", "Bearer x"}}, {}}, false, false},
      {"Proxy-Authorization", Op::Get, {url, "GET", {{"Proxy-Authorization", "Basic x"}}, {}}, false, false},
      {"Connection", Op::Get, {url, "GET", {{"Connection", "close"}}, {}}, false, false},
      {"Transfer-Encoding", Op::Put, {url, "PUT", {{"Transfer-Encoding", "chunked"}}, {}}, false, false},
      {"Content-Length", Op::Put, {url, "PUT", {{"content-LENGTH", "99"}}, {}}, false, false},
      {"plain http, remote service", Op::Get, {"http://127.0.0.1:9000/b/k", "GET", {}, {}}, false, false},
      {"plain http, loopback service", Op::Get, {"http://127.0.0.1:9000/b/k", "GET", {}, {}}, true, true},
      {"user info", Op::Get, {"https://user:pw@store.example.com/k", "GET", {}, {}}, false, false},
      {"user info, loopback service", Op::Get, {"http://u@127.0.0.1:9000/k", "GET", {}, {}}, true, false},
      {"other scheme", Op::Get, {"ftp://store.example.com/k", "GET", {}, {}}, true, false},
      {"file URL", Op::Get, {"file:///etc/passwd", "GET", {}, {}}, true, false},
      {"line break in the URL", Op::Get, {"https://store.example.com/k\r\nX: y", "GET", {}, {}}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_acceptable_signed_request(c.request, c.op, c.plain_http_allowed), c.acceptable) << c.what;
  }
}

}  // namespace
}  // namespace drel::sync
