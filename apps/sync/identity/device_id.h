#pragma once
// The device id offered to a new installation, and where it came from.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "sync/local/state_file.h"

namespace drel::sync_service {

struct ChosenDeviceId {
  std::string id;
  IdSource source = IdSource::Random;
};

// The first of model name, device name setting, platform device name and machine name that
// gives a slug; a random code when none does. A generic machine name keeps its id but counts
// as random.
ChosenDeviceId choose_device_id(const std::string& device_name, const std::string& platform_device_name,
                                const std::string& model_name, bool portable);

// The same with the machine name from `machine` (tests).
using MachineNameSource = std::function<std::optional<std::string>()>;
ChosenDeviceId choose_device_id(const std::string& device_name, const std::string& platform_device_name,
                                const std::string& model_name, bool portable, const MachineNameSource& machine);

}  // namespace drel::sync_service
