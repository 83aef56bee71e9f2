#pragma once
// The core requests the library's learning data and edit sessions make, carried over the
// service's link to the core.
#include <expected>
#include <string_view>

#include "drel-sync/learn/core_requests.h"
#include "sync/core/core_link.h"

namespace drel::sync_service {

// Sends each request over the link; a failure keeps its log text and whether it may have taken effect.
class LinkedLearnCore final : public sync::LearnCoreRequests {
 public:
  explicit LinkedLearnCore(CoreLink& link) : link_(link) {}
  std::expected<utils::json::Value, sync::CoreFailure> request(std::string_view method,
                                                               utils::json::Value params) override {
    auto reply = link_.core_request(method, std::move(params));
    if (!reply)
      return std::unexpected(sync::CoreFailure{log_text(reply.error()), reply.error().may_have_taken_effect()});
    return std::move(*reply);
  }

 private:
  CoreLink& link_;
};

}  // namespace drel::sync_service
