#pragma once
// Thread "extension-r-{id}": takes what an extension sends (hello, subscribe, ping) and
// queues the answers (the welcome sequence, pong).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "drel-platform/unique_fd.h"
#include "extension_host/link/extension_io.h"

namespace drel::ext_host {

// The protocol version this host speaks.
inline constexpr std::uint32_t kHostProtocol = 1;

struct ReaderContext {
  std::string id;
  std::vector<std::uint32_t> protocols;  // the manifest's, checked when a hello lists none
  std::string core_version;
  std::shared_ptr<ExtensionIo> io;
  std::shared_ptr<ReplaySlots> replay;
  platform::UniqueFd from_extension;  // the extension's standard output
};

void run_extension_reader(ReaderContext ctx);

}  // namespace drel::ext_host
