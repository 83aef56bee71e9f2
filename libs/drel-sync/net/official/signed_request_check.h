#pragma once
// What a signed transfer may ask of us before it is sent. The signing reply comes from the
// service but is obeyed by our HTTP agent; a hostile or broken reply must not turn an object
// transfer into a different request (another method, credentials in the URL, smuggled header
// lines, or headers that steer the connection or carry our cookies and credentials).
#include "drel-sync/net/official/signed_transfers.h"

namespace drel::sync {

// True when `request` is exactly the GET (download) or PUT (upload) of `op`, to an https URL
// with a host and no user info (plain http too when `plain_http_allowed`), with headers whose
// names are tokens, whose values hold no CR, LF or NUL, and none of which is Host,
// Authorization, Cookie, Proxy-*, Connection, Transfer-Encoding or Content-Length.
bool is_acceptable_signed_request(const SignedRequest& request, TransferSpec::Op op, bool plain_http_allowed);

}  // namespace drel::sync
