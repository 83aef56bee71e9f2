#pragma once
// Where a library's objects live in the store. Everything is below one root; only
// "meta.json" is plain, every other object is sealed.
#include <cstdint>
#include <string>
#include <string_view>

namespace drel::sync {

inline constexpr std::string_view kStoreRoot = "drelinput-sync/v1";

std::string root_prefix();                    // "{root}/"
std::string meta_key();                       // "{root}/meta.json"
std::string devices_prefix();                 // "{root}/devices/"
std::string device_prefix(std::string_view device);  // "{root}/devices/{id}/"
std::string manifest_key(std::string_view device, std::uint64_t gen);  // "{root}/devices/{id}/manifest.{gen}"
std::string blobs_prefix();                   // "{root}/blobs/"
std::string blob_key(std::string_view object_name);  // "{root}/blobs/{name}"

}  // namespace drel::sync
