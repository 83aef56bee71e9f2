#pragma once
// Associated data of each sealed object kind. It names the store format, the object's kind
// and its identity, so that an object copied or moved to another place no longer opens.
#include <cstdint>
#include <string>
#include <string_view>

namespace drel::sync {

// "{root}/devices/{device}/manifest.{gen}"
std::string manifest_aad(std::string_view device, std::uint64_t gen);
// "{root}/blobs/{name}"
std::string blob_aad(std::string_view object_name);
// "{root}/devices/{device}/info"
std::string device_record_aad(std::string_view device);
// "{root}/learn/{device}/index.{gen}"
std::string learn_index_aad(std::string_view device, std::uint64_t gen);
// "{root}/learn/{device}/obj/{name}": bound to the name only, so one stored object opens
// in every lane that holds the same content.
std::string learn_object_aad(std::string_view object_name);

}  // namespace drel::sync
