#include "extension_host/link/relayed_event.h"

namespace drel::ext_host {

const EncodedMembers* RelayedEvent::members_for(CapabilitySet allowed) {
  if (!event_admitted(event_, allowed)) return nullptr;
  // Only a key event without "key.detail" differs from the event as it came.
  const bool trimmed = std::holds_alternative<KeyEvent>(event_) && !((allowed >> kKeyDetailBit) & 1U);
  Form& form = trimmed ? trimmed_ : whole_;
  if (!form.done.load(std::memory_order_acquire)) {
    std::lock_guard lock(form.mutex);
    if (!form.done.load(std::memory_order_relaxed)) {
      auto copy = filter_event_for_grant(event_, allowed);
      if (copy) form.members = encode_event_members(*copy);
      form.done.store(true, std::memory_order_release);
    }
  }
  return form.members ? &*form.members : nullptr;
}

}  // namespace drel::ext_host
