#pragma once
// The core as the rest of the sync service sees it. The real link speaks frames on standard
// input and output; tests substitute their own.
#include <expected>
#include <string>
#include <string_view>

#include "drel-utils/json.h"

namespace drel::ipc {
struct FromSync;
}

namespace drel::sync_service {

// A request's failure text when the core gave no reply in time: the request may still have
// taken effect, so callers that undo their requests treat it as done.
inline constexpr std::string_view kReplyTimeoutText = "等待核心回应超时";

class CoreLink {
 public:
  // The core's "result" (JSON null when it sent none), or a failure text.
  using ReplyOutcome = std::expected<utils::json::Value, std::string>;

  virtual ~CoreLink() = default;
  // Asks the core and waits for its reply, at most 30 s.
  virtual ReplyOutcome core_request(std::string_view method, utils::json::Value params) = 0;
  // Writes one frame without waiting; a failure is ignored.
  virtual void core_send(const ipc::FromSync& message) = 0;
};

}  // namespace drel::sync_service
