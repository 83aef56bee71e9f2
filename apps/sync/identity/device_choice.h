#pragma once
// This device's display name, from the settings, the platform and the machine name.
#include <string>
#include <string_view>

namespace drel::sync_service {

inline constexpr std::string_view kUnnamedDevice = "未命名设备";

// The first non-empty of, each trimmed: the device name setting, the platform's device name,
// the model name, the machine name; else "未命名设备".
std::string display_device_name(std::string_view setting, std::string_view platform_device_name,
                                std::string_view model_name);

}  // namespace drel::sync_service
