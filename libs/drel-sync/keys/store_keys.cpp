/*
 * Builds the store's keys by joining the root, a family folder, a device and a name, and reads
 * generation numbers back out of listed keys. Both directions use the same constants, so a changed
 * family or stem changes what is written and what is recognised together. The builders do not
 * check their arguments; the readers return none for a key that does not fit. is_safe_key is a
 * separate test of a key's form that neither side calls.
 */
#include "drel-sync/keys/store_keys.h"

#include "drel-sync/ids.h"

namespace drel::sync {
namespace {

// Each family begins and ends with "/", so rooted() adds no separator, and a device's name can
// follow directly.
constexpr std::string_view kDevices = "/devices/";
constexpr std::string_view kBlobs = "/blobs/";
constexpr std::string_view kLearn = "/learn/";
constexpr std::string_view kManifestStem = "manifest.";
constexpr std::string_view kIndexStem = "index.";
constexpr std::string_view kLaneObjects = "obj/";

std::string rooted(std::string_view family) { return std::string(kStoreRoot) + std::string(family); }

// A decimal generation with at most one leading "+", within the store's number range.
std::optional<std::uint64_t> parse_generation(std::string_view text) {
  // "+5" and "05" both give 5, so a key built again from the number can differ from the one read.
  // A second "+" fails as a non-digit.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so a long text stops early. The multiplication cannot wrap as long
    // as kMaxStoreNumber stays below a tenth of the 64-bit range.
    if (value > kMaxStoreNumber) return std::nullopt;
  }
  return value;
}

// "{family}{id}/{stem}{gen}" with family the rooted prefix.
std::optional<DeviceGeneration> parse_numbered_key(std::string_view key, std::string_view family,
                                                   std::string_view stem) {
  const std::string prefix = rooted(family);
  auto device = child_name_under(key, prefix);
  if (!device) return std::nullopt;
  // The 1 is the slash that child_name_under found after the name.
  std::string_view rest = key.substr(prefix.size() + device->size() + 1);
  if (!rest.starts_with(stem)) return std::nullopt;
  // The whole remainder must be the number, so "manifest.7/x" is refused.
  auto gen = parse_generation(rest.substr(stem.size()));
  if (!gen) return std::nullopt;
  return DeviceGeneration{std::string(*device), *gen};
}

}  // namespace

std::string meta_key() { return std::string(kStoreRoot) + "/meta.json"; }
std::string devices_prefix() { return rooted(kDevices); }
std::string device_prefix(std::string_view device) { return rooted(kDevices) + std::string(device) + "/"; }
std::string device_info_key(std::string_view device) { return device_prefix(device) + "info"; }
std::string manifest_key(std::string_view device, std::uint64_t gen) {
  return device_prefix(device) + std::string(kManifestStem) + std::to_string(gen);
}
std::string blobs_prefix() { return rooted(kBlobs); }
std::string blob_key(std::string_view object_name) { return rooted(kBlobs) + std::string(object_name); }
std::string learn_prefix() { return rooted(kLearn); }
std::string lane_prefix(std::string_view device) { return rooted(kLearn) + std::string(device) + "/"; }
std::string learn_index_key(std::string_view device, std::uint64_t gen) {
  return lane_prefix(device) + std::string(kIndexStem) + std::to_string(gen);
}
std::string learn_object_key(std::string_view device, std::string_view object_name) {
  return lane_prefix(device) + std::string(kLaneObjects) + std::string(object_name);
}

bool is_safe_key(std::string_view key) {
  if (key.empty()) return false;
  std::size_t segment_start = 0;
  // Runs one step past the last character so that the final segment is judged like the others;
  // "a/" fails there on its empty segment.
  for (std::size_t i = 0; i <= key.size(); ++i) {
    if (i == key.size() || key[i] == '/') {
      std::string_view segment = key.substr(segment_start, i - segment_start);
      if (segment.empty() || segment == "." || segment == "..") return false;
      segment_start = i + 1;
      continue;
    }
    // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20, refusing
    // names in other scripts.
    const auto c = static_cast<unsigned char>(key[i]);
    if (c == '\\' || c < 0x20 || c == 0x7F) return false;
    // U+0080 to U+009F are written C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < key.size()) {
      const auto next = static_cast<unsigned char>(key[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

// The name must be followed by a slash and be a valid device id. The result points into `key` and
// lives no longer than its text.
std::optional<std::string_view> child_name_under(std::string_view key, std::string_view prefix) {
  if (!key.starts_with(prefix)) return std::nullopt;
  std::string_view rest = key.substr(prefix.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view name = rest.substr(0, slash);
  if (!is_valid_device_id(name)) return std::nullopt;
  return name;
}

std::optional<DeviceGeneration> parse_manifest_key(std::string_view key) {
  return parse_numbered_key(key, kDevices, kManifestStem);
}

// Keys below "obj/" in the same lane lack the index stem and give none.
std::optional<DeviceGeneration> split_learn_key(std::string_view key) {
  return parse_numbered_key(key, kLearn, kIndexStem);
}

}  // namespace drel::sync
