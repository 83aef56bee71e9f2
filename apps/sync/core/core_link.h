#pragma once
// The core as the rest of the sync service sees it. The real link speaks frames on standard
// input and output; tests substitute their own.
#include <expected>
#include <string>
#include <string_view>

#include "drel-utils/json.h"
#include "sync/core/core_error.h"

namespace drel::ipc {
struct FromSync;
}

namespace drel::sync_service {

class CoreLink {
 public:
  // The core's "result" (JSON null when it sent none), or why there is none.
  using ReplyOutcome = std::expected<utils::json::Value, CoreError>;

  virtual ~CoreLink() = default;
  // Asks the core and waits for its reply, at most 30 s.
  virtual ReplyOutcome core_request(std::string_view method, utils::json::Value params) = 0;
  // Writes one frame without waiting; a failure is ignored.
  virtual void core_send(const ipc::FromSync& message) = 0;
};

}  // namespace drel::sync_service
