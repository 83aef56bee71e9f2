// drel_input_sync: the input method's sync service. The core starts it with piped standard
// input and output; everything else lives in the service library.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "drel-platform/free_memory.h"
#include "sync/service_main.h"

int main() {
  // A closed pipe must show up as a failed write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A large folder's rounds pass large buffers; their pages go back when they are freed.
  drel::platform::keep_large_blocks_apart();
  const int code = drel::sync_service::run_sync_service(0, 1);
  std::fflush(stdout);
  std::fflush(stderr);
  // Detached threads may still run; ending without unwinding keeps them from touching
  // anything torn down.
  std::_Exit(code);
}
