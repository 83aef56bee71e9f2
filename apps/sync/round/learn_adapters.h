#pragma once
// What the learning library needs from the service in its own terms: the content switches of
// the settings, and requests to the core over the service's link.
#include <expected>
#include <string>
#include <string_view>

#include "drel-sync-ipc/settings.h"
#include "drel-sync/learn/core_requests.h"
#include "drel-sync/learn/learn_context.h"
#include "sync/core/core_link.h"

namespace drel::sync_service {

inline sync::LearnSwitches learn_switches(const ipc::SyncContent& c) {
  return sync::LearnSwitches{c.learned, c.completion, c.stats, c.themes, c.extensions, c.schemas};
}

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
