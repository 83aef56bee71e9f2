#pragma once
// Capabilities by which the core grants, and extensions ask for, kinds of events, and the
// rule by which a set of them admits an event.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extension_host/protocol/msg.h"

namespace drel::ext_host {

using CapabilitySet = std::uint8_t;

inline constexpr int kKeyClassBit = 0;
inline constexpr int kKeyDetailBit = 1;

// "key.class" 0, "key.detail" 1, "mode" 2, "composition" 3, "candidates" 4, "commit" 5,
// "candidate.provide" 6; exact names only.
std::optional<int> capability_bit(std::string_view name);

// The set named by a grant's "granted" or a hello's "want": "key.detail" brings
// "key.class" with it; "candidate.provide" and unknown names add nothing.
CapabilitySet capability_set(const std::vector<std::string>& names);

// The names of the bits of `set`, in bit order.
std::vector<std::string> capability_names(CapabilitySet set);

// The copy of `msg` that `set` admits: whole key events with "key.detail", without "key"
// and "mods" with "key.class" alone; presence, lifecycle and non-events always.
std::optional<Msg> filter_event_for_grant(const Msg& msg, CapabilitySet set);

}  // namespace drel::ext_host

namespace drel::ext_host {
// Whether filter_event_for_grant would give a copy, without making one.
bool event_admitted(const Msg& msg, CapabilitySet set);
}  // namespace drel::ext_host
