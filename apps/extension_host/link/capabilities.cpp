/*
 * Ties capability names to bit numbers through one table and decides from a bit set which events
 * may pass. Name lists become sets, and sets turn back into names in bit order. The filter and the
 * yes-or-no admission test make the same choice for each event type, so a change to one must be
 * made in the other.
 */
#include "extension_host/link/capabilities.h"

#include <array>

namespace drel::ext_host {
namespace {

// A name's index is its bit, so this order must agree with the key bit constants and the literals
// 2 to 5 tested below.
constexpr std::array<std::string_view, 7> kNames = {
    "key.class", "key.detail", "mode", "composition", "candidates", "commit", "candidate.provide"};
constexpr int kProvideBit = 6;

bool has(CapabilitySet set, int bit) { return (set >> bit) & 1U; }

}  // namespace

std::optional<int> capability_bit(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return static_cast<int>(i);
  return std::nullopt;
}

CapabilitySet capability_set(const std::vector<std::string>& names) {
  CapabilitySet set = 0;
  for (const std::string& name : names) {
    auto bit = capability_bit(name);
    if (!bit || *bit == kProvideBit) continue;
    set |= static_cast<CapabilitySet>(1U << *bit);
    // {"key.detail"} alone thus gives 3, and intersecting that with a set holding just "key.class"
    // leaves 1, so key events still pass, trimmed.
    if (*bit == kKeyDetailBit) set |= 1U << kKeyClassBit;
  }
  return set;
}

std::vector<std::string> capability_names(CapabilitySet set) {
  std::vector<std::string> out;
  // Stopping before bit 6 keeps "candidate.provide" out of the result even if a caller's set has
  // it.
  for (int bit = 0; bit < kProvideBit; ++bit)
    if (has(set, bit)) out.emplace_back(kNames[static_cast<std::size_t>(bit)]);
  return out;
}

std::optional<Msg> filter_event_for_grant(const Msg& msg, CapabilitySet set) {
  if (const auto* key = std::get_if<KeyEvent>(&msg)) {
    if (has(set, kKeyDetailBit)) return msg;
    if (!has(set, kKeyClassBit)) return std::nullopt;
    KeyEvent trimmed = *key;
    trimmed.key.reset();
    trimmed.mods.clear();
    return Msg(std::move(trimmed));
  }
  if (std::holds_alternative<ModeEvent>(msg)) return has(set, 2) ? std::optional<Msg>(msg) : std::nullopt;
  if (std::holds_alternative<CompositionEvent>(msg)) return has(set, 3) ? std::optional<Msg>(msg) : std::nullopt;
  if (std::holds_alternative<CandidatesEvent>(msg)) return has(set, 4) ? std::optional<Msg>(msg) : std::nullopt;
  if (std::holds_alternative<CommitEvent>(msg)) return has(set, 5) ? std::optional<Msg>(msg) : std::nullopt;
  return msg;
}

}  // namespace drel::ext_host

namespace drel::ext_host {
bool event_admitted(const Msg& msg, CapabilitySet set) {
  if (std::holds_alternative<KeyEvent>(msg)) return has(set, kKeyDetailBit) || has(set, kKeyClassBit);
  if (std::holds_alternative<ModeEvent>(msg)) return has(set, 2);
  if (std::holds_alternative<CompositionEvent>(msg)) return has(set, 3);
  if (std::holds_alternative<CandidatesEvent>(msg)) return has(set, 4);
  if (std::holds_alternative<CommitEvent>(msg)) return has(set, 5);
  return true;
}
}  // namespace drel::ext_host
