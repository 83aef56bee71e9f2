#pragma once
// The device id offered to a new installation, and where it came from.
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

}  // namespace drel::sync_service
