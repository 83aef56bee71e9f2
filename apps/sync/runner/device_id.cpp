#include "sync/runner/device_id.h"

namespace drel::sync_service {

// Stand-in until the library's id rules are available.
ChosenDeviceId choose_device_id(const std::string&, const std::string&, const std::string&, bool) {
  return {"device", IdSource::Random};
}

}  // namespace drel::sync_service
