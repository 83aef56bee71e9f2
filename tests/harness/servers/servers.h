#pragma once
// Launchers for the storage test servers, each on a free loopback port from its own config:
// Apache mod_dav_fs (optionally over TLS), nginx with dav-ext, the npm webdav-server (quota),
// s3rver behind a SigV4-verifying front, tinyproxy, a recording SOCKS server and a scripted
// fault server. Tests start what they need; nothing relies on a server the machine runs.
#include <cstdint>
#include <optional>
#include <string>

#include "server_process.h"

namespace drel::test_servers {

struct Credentials {
  std::string user = "drel";
  std::string password = "secret-pass-1";
};

// Apache 2.4 with mod_dav_fs and Basic auth; the DAV root is "/dav/" (base URL "<origin>/dav").
// With `tls`, a fresh self-signed certificate for "localhost" and https.
Started start_apache_webdav(const Credentials& creds, bool tls = false);
// nginx with the dav-ext module and Basic auth; DAV root "/dav/".
Started start_nginx_webdav(const Credentials& creds);
// npm webdav-server with Basic auth and a per-user quota of `limit_bytes`; DAV root "/".
Started start_quota_webdav(const Credentials& creds, std::uint64_t limit_bytes);

struct S3Keys {
  std::string access_key_id = "DRELTESTACCESSKEY";
  std::string secret_access_key = "drel/test+secret/key";
  std::string bucket = "drel-bucket";
};
// s3rver behind a front that recomputes every presigned request's SigV4 signature with AWS's
// signer and answers 403 on a mismatch. Endpoint "http://127.0.0.1:<port>"; virtual-host
// style through "http://s3.localhost:<port>".
// With `pass_header_auth`, requests signed in the Authorization header (other clients, such
// as a benchmark's baseline) go through to s3rver under its own account "S3RVER"/"S3RVER".
Started start_s3(const S3Keys& keys, bool pass_header_auth = false);

// The test double of the vendor's sync service (node/vendor_service.js) in front of a running
// S3 server started with `keys`: API on "http://127.0.0.1:<port>", transfers signed as
// presigned URLs of the S3 server. Tests script it through tests/harness/vendor.
Started start_vendor_service(int s3_port, const S3Keys& keys);

// tinyproxy, optionally with Basic auth; its log records the requests it forwarded.
Started start_tinyproxy(const std::optional<Credentials>& auth = std::nullopt);
// A SOCKS4/4a/5 server that records "<version> <name|address> <target>" lines in
// dir()/"socks.log" and relays to the target (any name connects to 127.0.0.1).
Started start_socks_recorder();
// The scripted fault server: `script` is its JSON rule list (see fault_server.py); requests
// are recorded one JSON object per line in dir()/"requests.log".
Started start_fault_server(const std::string& script);
// Gives a running fault server a new rule list and an empty request log.
bool reload_fault_server(const ServerProcess& server, const std::string& script);

// A non-loopback host name that resolves to 127.0.0.1 here (so proxies are not bypassed),
// or none when the machine has no such name.
std::optional<std::string> loopback_alias();

}  // namespace drel::test_servers
