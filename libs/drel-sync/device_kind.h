#pragma once
// The platform kind of a device. A device is mobile exactly when its record's platform is
// "android"; devices of different kinds never share a group.

namespace drel::sync {

enum class DeviceKind { Desktop, Mobile };

}  // namespace drel::sync
