/*
 * Trims the candidates in order of priority and stops at the first with text left, so the machine
 * name is looked up only when the setting, platform name and model name are all blank.
 */
#include "sync/identity/device_choice.h"

#include "drel-platform/machine_name.h"
#include "drel-utils/text.h"

namespace drel::sync_service {

std::string display_device_name(std::string_view setting, std::string_view platform_device_name,
                                std::string_view model_name) {
  for (std::string_view candidate : {setting, platform_device_name, model_name}) {
    std::string_view trimmed = utils::trim_unicode_whitespace(candidate);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (auto machine = platform::machine_name()) return *machine;
  return std::string(kUnnamedDevice);
}

}  // namespace drel::sync_service
