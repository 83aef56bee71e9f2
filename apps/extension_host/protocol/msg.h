#pragma once
// The messages of the extension protocol, spoken on the link with the core and on every
// extension's link. Each alternative is a plain record; the fields of an event sit beside
// "t" in the frame's JSON object, nothing nested under a payload key.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "drel-utils/json.h"

namespace drel::ext_host {

using JsonValue = utils::json::Value;
// Option values by key, ordered by the bytes of the key.
using JsonMap = std::map<std::string, JsonValue>;

struct Hello {
  std::vector<std::uint32_t> protocol;
  std::vector<std::string> want;
  friend bool operator==(const Hello&, const Hello&) = default;
};
struct Welcome {
  std::uint32_t protocol = 0;
  std::vector<std::string> granted;
  std::string core;
  friend bool operator==(const Welcome&, const Welcome&) = default;
};
struct Subscribe {
  std::vector<std::string> events;
  friend bool operator==(const Subscribe&, const Subscribe&) = default;
};
struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Pong {
  friend bool operator==(const Pong&, const Pong&) = default;
};
struct KeyEvent {
  std::uint64_t ts = 0;
  std::uint64_t sid = 0;
  std::string app;
  std::optional<std::string> key;
  std::vector<std::string> mods;
  std::string class_;  // "class" on the wire
  bool handled = false;
  bool observed = false;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};
struct ModeEvent {
  std::uint64_t ts = 0;
  bool chinese = false;
  bool full_width = false;
  std::string schema;
  friend bool operator==(const ModeEvent&, const ModeEvent&) = default;
};
struct CompositionEvent {
  std::uint64_t ts = 0;
  std::uint64_t sid = 0;
  std::string app;
  std::string code;
  friend bool operator==(const CompositionEvent&, const CompositionEvent&) = default;
};
struct CandidatesEvent {
  std::uint64_t ts = 0;
  std::uint64_t sid = 0;
  std::string app;
  std::uint32_t page = 0;
  std::uint32_t selected = 0;
  std::vector<std::string> items;
  friend bool operator==(const CandidatesEvent&, const CandidatesEvent&) = default;
};
struct CommitEvent {
  std::uint64_t ts = 0;
  std::uint64_t sid = 0;
  std::string app;
  std::string text;
  std::string source;
  std::optional<std::array<std::int32_t, 4>> rect;
  friend bool operator==(const CommitEvent&, const CommitEvent&) = default;
};
struct PresenceEvent {
  std::uint64_t ts = 0;
  std::uint32_t terminals = 0;
  bool focused = false;
  friend bool operator==(const PresenceEvent&, const PresenceEvent&) = default;
};
struct LifecycleEvent {
  std::uint64_t ts = 0;
  std::string event;
  friend bool operator==(const LifecycleEvent&, const LifecycleEvent&) = default;
};
struct ExtensionGrant {
  std::string id;
  std::vector<std::string> granted;
  JsonMap options;
  friend bool operator==(const ExtensionGrant&, const ExtensionGrant&) = default;
};
struct Config {
  std::vector<ExtensionGrant> extensions;
  friend bool operator==(const Config&, const Config&) = default;
};
struct Options {
  JsonMap values;
  friend bool operator==(const Options&, const Options&) = default;
};
struct Shutdown {
  friend bool operator==(const Shutdown&, const Shutdown&) = default;
};
struct ExtensionStatus {
  std::string id;
  std::string state;
  std::uint32_t restarts = 0;
  std::uint64_t dropped = 0;
  std::optional<std::string> error;
  friend bool operator==(const ExtensionStatus&, const ExtensionStatus&) = default;
};
struct Status {
  std::vector<ExtensionStatus> extensions;
  friend bool operator==(const Status&, const Status&) = default;
};
// A tag that names none of the others; read on any link and ignored there.
struct Unknown {
  friend bool operator==(const Unknown&, const Unknown&) = default;
};

using Msg = std::variant<Hello, Welcome, Subscribe, Ping, Pong, KeyEvent, ModeEvent, CompositionEvent, CandidatesEvent,
                         CommitEvent, PresenceEvent, LifecycleEvent, Config, Options, Shutdown, Status, Unknown>;

// One frame in memory; 0 in seq or dropped means the member is not present.
struct FrameEnvelope {
  Msg msg;
  std::uint64_t seq = 0;
  std::uint64_t dropped = 0;
  friend bool operator==(const FrameEnvelope&, const FrameEnvelope&) = default;
};

// The "t" of the message ("unknown" for Unknown).
std::string_view msg_tag(const Msg& msg);

// Events are the messages that subscriptions name: key, mode, composition, candidates,
// commit, presence, lifecycle.
bool is_event(const Msg& msg);

}  // namespace drel::ext_host
