// The demonstration a newcomer runs (scripts/run-demo): two devices, each a real sync
// service, set up through the core's commands against a WebDAV store on loopback, syncing
// edits, a conflict and a dictionary merge. Exits 0 when everything happened as told.
//   drel_sync_demo [path of drel_input_sync]
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <iostream>

#include "narrator.h"
#include "story.h"

namespace {

volatile std::sig_atomic_t interrupted = 0;

void on_interrupt(int) { interrupted = 1; }

}  // namespace

int main(int argc, char** argv) {
  // Ctrl-C ends the story through its normal clean-up, so no server or folder is left.
  std::signal(SIGINT, on_interrupt);
  std::signal(SIGTERM, on_interrupt);
  drel::demo::StoryOptions options;
  if (argc > 1) options.service = argv[1];
  options.keep_going = [] { return interrupted == 0; };
  // At a terminal the story takes its time; piped (CTest, a log file) it runs straight through.
  const auto pause = ::isatty(STDOUT_FILENO) ? std::chrono::milliseconds(1200) : std::chrono::milliseconds(0);
  drel::demo::Narrator narrator(std::cout, pause);
  auto told = drel::demo::run_story(options, narrator);
  if (!told) {
    std::cout.flush();
    std::cerr << "\ndemo failed: " << (interrupted ? "interrupted" : told.error()) << "\n";
    return 1;
  }
  return 0;
}
