/*
 * Builds the config and command line for each test server and passes them to launch(). The
 * launchers share one pattern: a new temporary folder, a free loopback port, files written below
 * that folder, then a launch whose handle owns the folder. Servers run in the foreground where
 * they would otherwise detach, because launch() watches and signals the pid it forked. Config
 * files must be complete before launch(), as the server reads them at startup.
 */
#include "servers.h"

#include <grp.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace drel::test_servers {
namespace {

constexpr const char* kApacheModules = "/usr/lib/apache2/modules";

// "{SHA}" password lines are understood by both Apache and nginx and cost nothing per request.
std::string htpasswd_line(const Credentials& c) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(c.password.data(), c.password.size(), digest.data(), &len, EVP_sha1(), nullptr);
  std::array<unsigned char, 64> b64{};
  int n = EVP_EncodeBlock(b64.data(), digest.data(), static_cast<int>(len));
  return c.user + ":{SHA}" + std::string(reinterpret_cast<char*>(b64.data()), static_cast<std::size_t>(n)) + "\n";
}

std::string module(const char* name, const char* file) {
  return std::string("LoadModule ") + name + " " + kApacheModules + "/" + file + "\n";
}

}  // namespace

// The redirection is appended to the text, so in a command joined with ";" or "&&" it covers only
// the last part. A shell that cannot be started also gives false.
bool run_quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

namespace {

// Apache refuses to serve as root: its workers then run as "nobody", which must be able to
// reach and write the server's folder.
std::string apache_user_for(const std::filesystem::path& dir) {
  // Without root, Apache keeps the current user and needs no User or Group lines, so the text is
  // empty.
  if (::geteuid() != 0) return {};
  passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) return {};
  ::chmod(dir.c_str(), 0755);
  // Only what exists now changes owner, so the folders and files the workers need must be made
  // before this call. The iterator skips `dir` itself, which mkdtemp() made private to its owner;
  // the chmod above lets "nobody" pass through it.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    ::chown(entry.path().c_str(), pw->pw_uid, pw->pw_gid);
  }
  group* gr = ::getgrgid(pw->pw_gid);
  return std::string("User nobody\nGroup ") + (gr ? gr->gr_name : "nogroup") + "\n";
}

}  // namespace

// Looks up the machine's own host name. Names under "localhost" are turned down because clients
// commonly bypass proxies for them.
std::optional<std::string> loopback_alias() {
  // One byte is held back from gethostname() so that a truncated name still ends in NUL.
  char name[256] = {0};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  std::string host(name);
  if (host == "localhost" || host.ends_with(".localhost")) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return std::nullopt;
  bool loop = false;
  for (addrinfo* a = res; a; a = a->ai_next) {
    auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
    if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) loop = true;
  }
  ::freeaddrinfo(res);
  return loop ? std::optional<std::string>(host) : std::nullopt;
}

// The order matters: folders and the password file come before apache_user_for(), which hands them
// to the workers' user, and LoadModule lines come before the directives their modules define,
// since Apache rejects directives it does not know.
Started start_apache_webdav(const Credentials& creds, bool tls) {
  auto dir = make_temp_dir("apache");
  const int port = free_loopback_port();
  std::filesystem::create_directories(dir / "dav");
  std::filesystem::create_directories(dir / "run");
  write_file(dir / "htpasswd", htpasswd_line(creds));
  std::string conf;
  conf += "ServerName localhost\nListen 127.0.0.1:" + std::to_string(port) + "\n";
  conf += "PidFile " + (dir / "run/httpd.pid").string() + "\nDefaultRuntimeDir " + (dir / "run").string() + "\n";
  conf += "Mutex file:" + (dir / "run").string() + " default\n";
  conf += "ErrorLog " + (dir / "error.log").string() + "\nLogLevel warn\n";
  conf += module("mpm_event_module", "mod_mpm_event.so");
  conf += module("authn_core_module", "mod_authn_core.so");
  conf += module("authn_file_module", "mod_authn_file.so");
  conf += module("authz_core_module", "mod_authz_core.so");
  conf += module("authz_user_module", "mod_authz_user.so");
  conf += module("auth_basic_module", "mod_auth_basic.so");
  conf += module("dav_module", "mod_dav.so");
  conf += module("dav_fs_module", "mod_dav_fs.so");
  conf += apache_user_for(dir);
  // The limits agree with each other: 2 processes of 16 threads give the 32 request workers. Zero
  // for MaxKeepAliveRequests means that a connection may carry any number of requests.
  conf +=
      "StartServers 1\nServerLimit 2\nThreadsPerChild 16\nMaxRequestWorkers 32\nKeepAliveTimeout "
      "30\nMaxKeepAliveRequests 0\n";
  // With this document root, the URL path /dav maps to the "dav" folder made above. The lock
  // database sits in "run", which the workers can write.
  conf += "DocumentRoot " + dir.string() + "\nDAVLockDB " + (dir / "run/davlock").string() + "\n";
  // Zero lifts both body limits, so large uploads and large XML requests are not refused for their
  // size.
  conf += "LimitRequestBody 0\nLimitXMLRequestBody 0\n";
  conf += "<Directory " + (dir / "dav").string() + ">\n  DAV On\n  AuthType Basic\n  AuthName drel\n  AuthUserFile " +
          (dir / "htpasswd").string() + "\n  Require valid-user\n</Directory>\n";
  // The certificate is made before launch because Apache loads it at startup. It is valid for two
  // days and is signed by its own key, so a client must be told to accept it.
  if (tls) {
    if (!run_quietly("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
                     "/CN=localhost -keyout " +
                     (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string())) {
      return std::unexpected(std::string("openssl could not make a certificate"));
    }
    conf += module("socache_shmcb_module", "mod_socache_shmcb.so");
    conf += module("ssl_module", "mod_ssl.so");
    conf += "SSLEngine on\nSSLCertificateFile " + (dir / "cert.pem").string() + "\nSSLCertificateKeyFile " +
            (dir / "key.pem").string() + "\nSSLSessionCache none\n";
  }
  write_file(dir / "httpd.conf", conf);
  return launch({"/usr/sbin/apache2", "-f", (dir / "httpd.conf").string(), "-DFOREGROUND"}, dir, port);
}

// The URL path /dav/ maps to root/dav, which must exist before the first request.
Started start_nginx_webdav(const Credentials& creds) {
  auto dir = make_temp_dir("nginx");
  const int port = free_loopback_port();
  std::filesystem::create_directories(dir / "root/dav");
  std::filesystem::create_directories(dir / "tmp");
  write_file(dir / "htpasswd", htpasswd_line(creds));
  const std::string tmp = (dir / "tmp").string();
  std::string conf;
  // With no daemon and no master process, nginx stays a single process whose pid is the one
  // launch() forked.
  conf += "daemon off;\nmaster_process off;\nworker_processes 1;\n";
  conf += "pid " + (dir / "nginx.pid").string() + ";\nerror_log " + (dir / "error.log").string() + " warn;\n";
  // nginx accepts load_module only ahead of the events and http blocks.
  conf += "load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;\n";
  conf += "events { worker_connections 256; }\n";
  // Every temporary path points into the server's folder, so nginx does not need its built-in
  // locations, which an ordinary user often cannot write.
  conf += "http {\n  access_log off;\n  client_body_temp_path " + tmp + "/body;\n  proxy_temp_path " + tmp +
          "/proxy;\n  fastcgi_temp_path " + tmp + "/fcgi;\n  uwsgi_temp_path " + tmp + "/uwsgi;\n  scgi_temp_path " +
          tmp + "/scgi;\n  keepalive_requests 100000;\n";
  conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " + (dir / "root").string() +
          ";\n    client_max_body_size 0;\n";
  conf +=
      "    location /dav/ {\n      dav_methods PUT DELETE MKCOL COPY MOVE;\n      dav_ext_methods PROPFIND OPTIONS;\n"
      "      dav_access user:rw group:rw all:r;\n      auth_basic drel;\n      auth_basic_user_file " +
      (dir / "htpasswd").string() + ";\n    }\n  }\n}\n";
  write_file(dir / "nginx.conf", conf);
  // The -e option sets the error log for the time before the config is read, so early failures
  // also land in this folder.
  return launch(
      {"/usr/sbin/nginx", "-c", (dir / "nginx.conf").string(), "-p", dir.string(), "-e", (dir / "error.log").string()},
      dir, port);
}

Started start_quota_webdav(const Credentials& creds, std::uint64_t limit_bytes) {
  auto dir = make_temp_dir("webdav-quota");
  const int port = free_loopback_port();
  return launch({"node", (harness_dir() / "node/webdav_quota_server.js").string(), std::to_string(port), creds.user,
                 creds.password, std::to_string(limit_bytes)},
                dir, port);
}

// The port, data folder and bucket go in as arguments, the keys and the header switch through the
// environment. Startup may take 20 seconds here instead of the default 15.
Started start_s3(const S3Keys& keys, bool pass_header_auth) {
  auto dir = make_temp_dir("s3");
  const int port = free_loopback_port();
  std::filesystem::create_directories(dir / "data");
  return launch({"node", "--openssl-legacy-provider", (harness_dir() / "node/s3_verifying_server.js").string(),
                 std::to_string(port), (dir / "data").string(), keys.bucket},
                dir, port, 20000,
                {"DREL_S3_ACCESS_KEY_ID=" + keys.access_key_id, "DREL_S3_SECRET_ACCESS_KEY=" + keys.secret_access_key,
                 std::string("DREL_S3_PASS_HEADER_AUTH=") + (pass_header_auth ? "1" : "0")});
}

// `keys` must equal those given to start_s3(), because the URLs this service signs are checked
// there against the same key pair and bucket.
Started start_vendor_service(int s3_port, const S3Keys& keys) {
  auto dir = make_temp_dir("vendor");
  const int port = free_loopback_port();
  return launch({"node", (harness_dir() / "node/vendor_service.js").string(), std::to_string(port),
                 "http://127.0.0.1:" + std::to_string(s3_port), keys.bucket},
                dir, port, 20000,
                {"DREL_S3_ACCESS_KEY_ID=" + keys.access_key_id, "DREL_S3_SECRET_ACCESS_KEY=" + keys.secret_access_key});
}

Started start_tinyproxy(const std::optional<Credentials>& auth) {
  auto dir = make_temp_dir("tinyproxy");
  const int port = free_loopback_port();
  std::string conf;
  conf += "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 60\nMaxClients 64\n";
  conf += "LogFile \"" + (dir / "tinyproxy.log").string() + "\"\nLogLevel Info\n";
  conf += "PidFile \"" + (dir / "tinyproxy.pid").string() + "\"\nAllow 127.0.0.1\nDisableViaHeader Yes\n";
  // As root, the proxy is told to stay root, so it can still write its log and pid file in a
  // folder only root may enter.
  if (::geteuid() == 0) conf += "User root\nGroup root\n";
  if (auth) conf += "BasicAuth " + auth->user + " " + auth->password + "\n";
  write_file(dir / "tinyproxy.conf", conf);
  return launch({"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()}, dir, port);
}

Started start_socks_recorder() {
  auto dir = make_temp_dir("socks");
  const int port = free_loopback_port();
  return launch({"python3", (harness_dir() / "servers/socks_recorder.py").string(), std::to_string(port),
                 (dir / "socks.log").string()},
                dir, port);
}

// The rules go in through a file, not an argument, so that reload_fault_server() can replace them
// while the server runs.
Started start_fault_server(const std::string& script) {
  auto dir = make_temp_dir("fault");
  const int port = free_loopback_port();
  write_file(dir / "script.json", script);
  return launch({"python3", (harness_dir() / "servers/fault_server.py").string(), std::to_string(port),
                 (dir / "script.json").string(), (dir / "requests.log").string()},
                dir, port);
}

}  // namespace drel::test_servers

namespace drel::test_servers {

// The file is rewritten before the POST that makes the server read it again. With -f, curl exits
// non-zero on an HTTP error status, so a refused reload gives false, as does a server that no
// longer answers.
bool reload_fault_server(const ServerProcess& server, const std::string& script) {
  write_file(server.dir() / "script.json", script);
  return run_quietly("curl -sf -X POST http://127.0.0.1:" + std::to_string(server.port()) + "/__drel_fault_reload");
}

}  // namespace drel::test_servers
