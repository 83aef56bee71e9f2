/*
 * Takes a snapshot of the extension records and sends it to the core as one frame. The registry
 * lock is released before the core writer's lock is taken, so a slow pipe does not hold up the
 * registry.
 */
#include "extension_host/host/status.h"

#include "drel-platform/file_system.h"
#include "drel-utils/bytes.h"
#include "drel-utils/fill.h"
#include "extension_host/host/host_log.h"
#include "extension_host/protocol/msg_codec.h"
#include "extension_host/texts.h"

namespace drel::ext_host {

Status build_status(HostState& host) {
  Status status;
  std::lock_guard lock(host.registry_mutex);
  for (const auto& [id, record] : host.registry.records) {
    // The drop count is that of the current link's queue, and 0 while there is no link.
    status.extensions.push_back(ExtensionStatus{id, std::string(state_text(record.state)), record.restarts,
                                                record.io ? record.io->queue.dropped_total() : 0, record.error});
  }
  return status;
}

void write_status(HostState& host) {
  std::string frame = encode_msg_frame(FrameEnvelope{build_status(host)});
  std::lock_guard lock(host.core_writer_mutex);
  if (auto written = platform::write_all(host.core_out_fd, utils::as_bytes(frame)); !written)
    host_log(utils::fill(host_text::kStatusWriteFailed, written.error().text()));
}

}  // namespace drel::ext_host
