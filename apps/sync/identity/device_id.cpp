/*
 * Tries the candidate names in order and builds the id from the first that yields a slug. The
 * source returned with it tells how much the id says about the device, so a shared machine name is
 * reported as Random although its id is kept. The machine name comes through a callback, which
 * lets tests supply one.
 */
#include "sync/identity/device_id.h"

#include <array>
#include <optional>

#include "drel-platform/machine_name.h"
#include "drel-sync/ids.h"
#include "drel-utils/text.h"

namespace drel::sync_service {
namespace {

// Machine names that many installations share: an id made from one is kept, but it says
// nothing about which device this is.
constexpr std::array<std::string_view, 13> kGenericMachineSlugs = {
    "imac",      "ubuntu",    "debian",     "fedora",      "macbook",     "android",     "mac-mini",
    "localhost", "archlinux", "mac-studio", "raspberrypi", "macbook-pro", "macbook-air",
};

bool is_generic_machine_slug(std::string_view slug) {
  for (auto generic : kGenericMachineSlugs) {
    if (generic == slug) return true;
  }
  return false;
}

}  // namespace

ChosenDeviceId choose_device_id(const std::string& device_name, const std::string& platform_device_name,
                                const std::string& model_name, bool portable, const MachineNameSource& machine) {
  struct Candidate {
    std::string name;
    IdSource source;
  };
  // The order is the priority: the model name beats the user's own device name.
  std::vector<Candidate> candidates = {
      {std::string(utils::trim_unicode_whitespace(model_name)), IdSource::Model},
      {std::string(utils::trim_unicode_whitespace(device_name)), IdSource::Name},
      {std::string(utils::trim_unicode_whitespace(platform_device_name)), IdSource::DeviceName},
  };
  if (auto host = machine()) candidates.push_back({std::move(*host), IdSource::Host});

  for (const Candidate& candidate : candidates) {
    auto slug = sync::device_slug(candidate.name);
    // A name can have text and still give no slug, as "书房电脑" does; the next candidate is then
    // tried.
    if (!slug) continue;
    IdSource source = candidate.source;
    // Only the host name is checked: "MacBook Pro" as host gives macbook-pro with Random, but as
    // model name it stays Model.
    if (source == IdSource::Host && is_generic_machine_slug(*slug)) source = IdSource::Random;
    return {sync::default_device_id(candidate.name, portable), source};
  }
  return {sync::default_device_id("", portable), IdSource::Random};
}

ChosenDeviceId choose_device_id(const std::string& device_name, const std::string& platform_device_name,
                                const std::string& model_name, bool portable) {
  return choose_device_id(device_name, platform_device_name, model_name, portable,
                          [] { return platform::machine_name(); });
}

}  // namespace drel::sync_service
