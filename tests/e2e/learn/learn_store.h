#pragma once
// What the learning black-box tests share: the loopback Apache WebDAV store (started once per
// test program), a folder name on it no other test uses, and the head of a freq table as the
// core writes it.
#include <unistd.h>

#include <atomic>
#include <string>
#include <string_view>

#include "servers/servers.h"

namespace drel::test {

inline const test_servers::Credentials kCreds;
inline constexpr std::string_view kFreqHead = "---\nname: freq\ncolumns: [code, text, count, last_used]\n...\n";

inline test_servers::Started& apache() {
  static test_servers::Started server = test_servers::start_apache_webdav(kCreds);
  return server;
}

inline std::string fresh_name(std::string_view prefix) {
  static std::atomic<int> counter{0};
  return std::string(prefix) + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

}  // namespace drel::test
