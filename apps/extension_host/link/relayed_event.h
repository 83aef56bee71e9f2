#pragma once
// An event from the core on its way to every extension it is relayed to. Each form the
// event takes after filtering (whole, or a key event without its key fields) is encoded at
// most once, by the first writer that needs it, and shared by the others.
#include <atomic>
#include <mutex>
#include <optional>

#include "extension_host/link/capabilities.h"
#include "extension_host/protocol/event_encoder.h"
#include "extension_host/protocol/msg.h"

namespace drel::ext_host {

class RelayedEvent {
 public:
  explicit RelayedEvent(Msg event) : event_(std::move(event)) {}

  const Msg& event() const { return event_; }
  // The encoded members of the copy that `allowed` admits; none when it admits none.
  const EncodedMembers* members_for(CapabilitySet allowed);

 private:
  // Encoded at most once. Not a std::once_flag: finishing one makes a system call to wake
  // waiters even when there are none, once per relayed event.
  struct Form {
    std::atomic<bool> done{false};
    std::mutex mutex;
    std::optional<EncodedMembers> members;
  };

  const Msg event_;
  Form whole_;
  Form trimmed_;
};

}  // namespace drel::ext_host
