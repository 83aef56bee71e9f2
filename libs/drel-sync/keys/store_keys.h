#pragma once
// Keys of the remote store: the library root and its key families, the safety test for
// keys that come back from a listing, and the parsers that recognise manifest and
// learning-lane index keys.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drel::sync {

inline constexpr std::string_view kStoreRoot = "drelinput-sync/v1";

// Generations and Lamport times stay below 2^53 so that every JSON reader of the store
// format keeps them exact; a key or record beyond that is not this format's.
inline constexpr std::uint64_t kMaxStoreNumber = (std::uint64_t{1} << 53) - 1;

std::string meta_key();                                                // {root}/meta.json
std::string devices_prefix();                                          // {root}/devices/
std::string device_prefix(std::string_view device);                    // {root}/devices/{id}/
std::string device_info_key(std::string_view device);                  // {root}/devices/{id}/info
std::string manifest_key(std::string_view device, std::uint64_t gen);  // {root}/devices/{id}/manifest.{gen}
std::string blobs_prefix();                                            // {root}/blobs/
std::string blob_key(std::string_view object_name);                    // {root}/blobs/{name}
std::string learn_prefix();                                            // {root}/learn/
std::string lane_prefix(std::string_view device);                      // {root}/learn/{id}/
std::string learn_index_key(std::string_view device, std::uint64_t gen);
std::string learn_object_key(std::string_view device, std::string_view object_name);

// Non-empty, no backslash, no C0 or C1 control character (nor DEL), and every
// "/"-separated segment non-empty and neither "." nor "..".
bool is_safe_key(std::string_view key);

// For a key below `prefix` with a further "/", the segment before that "/" when it is a
// valid device id.
std::optional<std::string_view> child_name_under(std::string_view key, std::string_view prefix);

// child_name_under of each listed entry's `key`, in listing order, not deduplicated. A template
// over the listing, so that key naming stays below the storage layer that lists them.
template <class Listing>
std::vector<std::string> child_names_under(const Listing& listing, std::string_view prefix) {
  std::vector<std::string> names;
  for (const auto& entry : listing) {
    if (auto name = child_name_under(entry.key, prefix)) names.emplace_back(*name);
  }
  return names;
}

struct DeviceGeneration {
  std::string device;
  std::uint64_t gen = 0;
  bool operator==(const DeviceGeneration&) const = default;
};

// "{root}/devices/{id}/manifest.{gen}" -> id and gen; none for anything else, and for a
// generation of 2^53 or more.
std::optional<DeviceGeneration> parse_manifest_key(std::string_view key);

// "{root}/learn/{id}/index.{gen}" -> lane id and gen; same rules.
std::optional<DeviceGeneration> split_learn_key(std::string_view key);

}  // namespace drel::sync
