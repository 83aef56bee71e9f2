/*
 * Builds each key by extending the prefix one level up, so all keys start at the root and the
 * prefixes end in a slash.
 */
#include "drel-sync/remote/layout.h"

namespace drel::sync {

std::string root_prefix() { return std::string(kStoreRoot) + "/"; }
std::string meta_key() { return root_prefix() + "meta.json"; }
std::string devices_prefix() { return root_prefix() + "devices/"; }
std::string device_prefix(std::string_view device) { return devices_prefix() + std::string(device) + "/"; }
// Plain decimal without zero padding: as text, "manifest.10" sorts before "manifest.9".
std::string manifest_key(std::string_view device, std::uint64_t gen) {
  return device_prefix(device) + "manifest." + std::to_string(gen);
}
std::string blobs_prefix() { return root_prefix() + "blobs/"; }
std::string blob_key(std::string_view object_name) { return blobs_prefix() + std::string(object_name); }

}  // namespace drel::sync
