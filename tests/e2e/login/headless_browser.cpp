/*
 * Runs Chromium as a child process on one URL and returns the DOM it prints. Each call has its own
 * temporary profile, so calls share no cookies or cache. The output is read until it ends or the
 * time limit passes, and only then is the exit status judged. A failed launch, a timeout or a bad
 * exit comes back as error text, with whatever was printed once the browser had run.
 */
#include "headless_browser.h"

#include <poll.h>
#include <unistd.h>

#include <filesystem>

#include "core/fake_core.h"
#include "drel-platform/process.h"

namespace drel::test {
namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

}  // namespace

bool browser_available() { return ::access(kChromium, X_OK) == 0; }

std::expected<std::string, std::string> open_in_browser(const std::string& url, std::chrono::seconds limit) {
  // Declared first and so destroyed last; on every path a launched browser has been waited for by
  // then.
  TempDir profile("drel-chromium");
  platform::LaunchSpec browser;
  browser.program = kChromium;
  // Root may run it only without the sandbox; no GPU here; the profile dies with the test.
  // The browser talks to this machine only: no background services, no name resolution
  // beyond loopback, and any other address goes to a proxy port where nothing listens.
  browser.args = {"--headless=new",
                  "--no-sandbox",
                  "--disable-gpu",
                  "--no-first-run",
                  "--disable-extensions",
                  "--disable-background-networking",
                  "--disable-component-update",
                  "--disable-sync",
                  "--disable-default-apps",
                  "--disable-domain-reliability",
                  "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
                  "--proxy-server=http://127.0.0.1:9",
                  "--proxy-bypass-list=127.0.0.1;localhost",
                  "--user-data-dir=" + profile.path().string(),
                  "--dump-dom",
                  url};
  browser.working_dir = profile.path().string();
  auto launched = platform::launch_child(browser);
  if (!launched) return std::unexpected("chromium: " + launched.error());
  // Closing the write end gives the browser end of input.
  launched->stdin_write.reset();

  std::string dom;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const int fd = launched->stdout_read.get();
  while (true) {
    // Recomputed on each pass, so the limit covers the whole run and not each read.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      launched->process.terminate();
      launched->process.wait();
      return std::unexpected("chromium did not finish; printed so far: " + dom);
    }
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // Zero means that the output was closed.
    if (got <= 0) break;
    dom.append(buffer, static_cast<std::size_t>(got));
  }
  // Waiting only after the output is drained matters: a child blocked on a full pipe would never
  // exit.
  const platform::ExitStatus status = launched->process.wait();
  if (status.kind != platform::ExitStatus::Kind::Code || status.value != 0) {
    return std::unexpected("chromium ended with " + platform::describe_exit(status) + "; printed: " + dom);
  }
  return dom;
}

}  // namespace drel::test
