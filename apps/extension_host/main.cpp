// drel_input_ext: runs the extensions the input method's core grants, as supervised child
// processes, and relays the core's input events to them.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <span>

#include "extension_host/host/core_loop.h"
#include "extension_host/host/host_args.h"

int main(int argc, char** argv) {
  auto args =
      drel::ext_host::parse_host_args(std::span<const char* const>(argv + (argc > 0 ? 1 : 0), argc > 0 ? argc - 1 : 0));
  if (!args) drel::ext_host::print_usage_and_exit();
  // A closed pipe shows up as a failed write, never as a signal.
  ::signal(SIGPIPE, SIG_IGN);
  drel::ext_host::run_extension_host(std::move(*args));
  std::fflush(stdout);
  std::fflush(stderr);
  // Reader and writer threads may outlive the stop; end without waiting for them.
  std::_Exit(0);
}
