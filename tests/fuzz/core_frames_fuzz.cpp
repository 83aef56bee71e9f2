// The sync service's link from the core: length-prefixed frames read from a descriptor and
// decoded into messages (hello, settings, command, reply, shutdown).
#include <sys/mman.h>
#include <unistd.h>

#include "drel-sync-ipc/messages.h"
#include "fuzz_input.h"
#include "sync/core/core_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace core = drel::sync_service;
  static const int fd = ::memfd_create("frames", MFD_CLOEXEC);
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  ::lseek(fd, 0, SEEK_SET);
  core::FdReader reader(fd);
  for (;;) {
    auto frame = core::read_frame(reader);
    if (!std::holds_alternative<drel::ipc::ToSync>(frame)) break;
  }
  // The body alone, without the length prefix.
  (void)drel::ipc::decode_to_sync(drel::fuzz::as_text(data, size));
  return 0;
}
