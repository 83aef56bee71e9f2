#pragma once
// The user's browser in the login tests: Debian's Chromium, headless, with a throw-away
// profile. It opens a URL, follows its redirects and prints the page it ends on.
#include <chrono>
#include <expected>
#include <string>

namespace drel::test {

// The DOM of the page that `url` ends on (chromium --dump-dom), or why there is none.
std::expected<std::string, std::string> open_in_browser(const std::string& url,
                                                        std::chrono::seconds limit = std::chrono::seconds(90));

// Whether the browser is installed (the tests that need it are skipped otherwise).
bool browser_available();

}  // namespace drel::test
