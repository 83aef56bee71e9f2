/*
 * Converts a device's record to JSON text and back, and carries it sealed to and from the store.
 * Writing checks the id, builds the text, seals it and puts it; reading gets the object, opens it
 * and parses it, and each step's failure keeps its own kind of error. The associated data is built
 * from the device id, so a record opens only under the id and key it was sealed with.
 */
#include "drel-sync/devices/device_info.h"

#include "drel-sync/crypto/associated_data.h"
#include "drel-sync/crypto/seal.h"
#include "drel-sync/devices/texts.h"
#include "drel-sync/ids.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/remote/meta.h"
#include "drel-utils/fill.h"
#include "drel-utils/json.h"

namespace drel::sync {
namespace json = utils::json;

namespace {

// Stops at the first item that is not a string and returns that item's message; an empty array
// gives an empty list.
std::expected<std::vector<std::string>, std::string> as_string_list(const json::Value& value) {
  if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  for (const json::Value& item : value) {
    auto text = json::as_string(item);
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

// Members are checked one after another and the first failure is returned, so a record with
// several faults names the earliest: {"name":"n"} reports `platform`, though later members are
// missing too.
std::expected<DeviceInfo, std::string> device_info_from_value(const json::Value& value) {
  if (auto object = json::require_object(value, "struct DeviceInfo"); !object) return std::unexpected(object.error());
  DeviceInfo info;
  auto name = json::required_field(value, "name", json::as_string);
  if (!name) return std::unexpected(name.error());
  auto platform = json::required_field(value, "platform", json::as_string);
  if (!platform) return std::unexpected(platform.error());
  auto version = json::required_field(value, "app_version", json::as_string);
  if (!version) return std::unexpected(version.error());
  auto caps = json::required_field(value, "caps", as_string_list);
  if (!caps) return std::unexpected(caps.error());
  auto last_seen = json::required_field(value, "last_seen", json::as_u64);
  if (!last_seen) return std::unexpected(last_seen.error());
  // From here on a missing member takes its default, but one that is present with the wrong type,
  // null included, is still refused.
  auto group = json::defaulted_field(value, "group", json::as_string, std::string());
  if (!group) return std::unexpected(group.error());
  auto group_name = json::defaulted_field(value, "group_name", json::as_string, std::string());
  if (!group_name) return std::unexpected(group_name.error());
  auto group_name_at = json::defaulted_field(value, "group_name_at", json::as_u64, std::uint64_t{0});
  if (!group_name_at) return std::unexpected(group_name_at.error());
  // A record that names no level counts as level 1.
  auto level = json::defaulted_field(value, "level", json::as_u32, std::uint32_t{1});
  if (!level) return std::unexpected(level.error());
  // The values are matched to the struct's fields by position. Several neighbours are strings, so
  // swapping two of them would still compile and silently mix up the record.
  return DeviceInfo{std::move(*name),       std::move(*platform), std::move(*version),
                    std::move(*caps),       *last_seen,           std::move(*group),
                    std::move(*group_name), *group_name_at,       *level};
}

}  // namespace

// The comparison is exact, so any other text, an unknown platform or "Android" included, counts as
// a desktop.
DeviceKind device_kind_of(const DeviceInfo& info) {
  return info.platform == "android" ? DeviceKind::Mobile : DeviceKind::Desktop;
}

bool is_outdated(const DeviceInfo& info) { return info.level < kOwnFormatLevel; }

// Members are written in the order they are assigned here, so reordering these lines changes the
// published text.
std::string device_info_to_text(const DeviceInfo& info) {
  json::OrderedValue value = json::OrderedValue::object();
  value["name"] = info.name;
  value["platform"] = info.platform;
  value["app_version"] = info.app_version;
  value["caps"] = info.caps;
  value["last_seen"] = info.last_seen;
  value["group"] = info.group;
  value["group_name"] = info.group_name;
  value["group_name_at"] = info.group_name_at;
  value["level"] = info.level;
  return json::dump_compact(value);
}

std::expected<DeviceInfo, std::string> device_info_from_text(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(value.error().text());
  return device_info_from_value(*value);
}

SyncResult<void> write_device_info(StorageBackend& backend, const SecretKey& record_key, std::string_view device,
                                   const DeviceInfo& info, platform::Random& random) {
  if (!is_valid_device_id(device)) {
    return std::unexpected(SyncError::local(utils::fill(device_text::kBadDeviceId, device)));
  }
  std::string text = device_info_to_text(info);
  // Sealing binds the text to this device's id, so the same bytes copied into another device's
  // folder do not open. The false argument turns deflating off.
  utils::Bytes sealed = seal_object(record_key, device_record_aad(device), utils::as_bytes(text), false, random);
  if (auto put = backend.put(device_info_key(device), sealed); !put)
    return std::unexpected(SyncError::from(put.error()));
  return {};
}

SyncResult<DeviceInfo> read_device_info(StorageBackend& backend, const SecretKey& record_key, std::string_view device) {
  auto got = backend.get(device_info_key(device));
  if (!got) return std::unexpected(SyncError::from(got.error()));
  // Two layers: got tells whether the request worked, *got whether the object exists. A missing
  // record is thus a Local error and not a storage failure.
  if (!*got) return std::unexpected(SyncError::local(std::string(device_text::kNoDeviceInfo)));
  auto opened = open_object(record_key, device_record_aad(device), **got);
  if (!opened) return std::unexpected(SyncError::from(opened.error()));
  auto info = device_info_from_text(utils::as_text(*opened));
  // Wiped before the result is looked at, so the plain text is cleared whether or not it parsed.
  // Both the record and the error message own their strings and stay usable.
  wipe(*opened);
  if (!info) {
    return std::unexpected(
        SyncError::from(CryptoError::format(utils::fill(device_text::kDeviceInfoFormat, info.error()))));
  }
  return *info;
}

}  // namespace drel::sync
