/*
 * Keeps the last computed usage figures as one compact JSON file in the state folder. Writing goes
 * from `Cached` through `usage_to_json` to text and an atomic write; loading goes back through a
 * strict parse and one reader per record. Inside the usage a missing member keeps its empty value,
 * but the library and the usage themselves must be there. A failed load simply yields nothing, so
 * a caller has to be ready to do without the cache.
 */
#include "sync/local/usage_cache.h"

#include "drel-platform/atomic_file.h"
#include "drel-platform/whole_file.h"
#include "drel-utils/record_reader.h"

namespace drel::sync_service {
namespace {

namespace json = utils::json;
using json::OrderedValue;
using json::Value;

// Every member may be missing and keeps its empty value then; a null optional member reads
// as absent.
template <class T, class Fill>
std::expected<T, std::string> read_record(const Value& value, std::string_view what, Fill fill) {
  if (auto ok = json::require_object(value, what); !ok) return std::unexpected(ok.error());
  T out;
  json::RecordReader r(value);
  fill(r, out);
  // The reads inside `fill` report nothing on the spot; a member of the wrong type surfaces here,
  // and the partly filled record is dropped.
  if (auto ok = r.finish(); !ok) return std::unexpected(ok.error());
  return out;
}

std::expected<sync::DeviceUsage, std::string> read_device(const Value& value) {
  return read_record<sync::DeviceUsage>(value, "struct DeviceUsage", [](json::RecordReader& r, sync::DeviceUsage& d) {
    r.optional("id", d.id, json::as_string);
    r.optional("learned", d.learned, json::as_u64);
    r.optional("stats", d.stats, json::as_u64);
  });
}

std::expected<std::vector<sync::DeviceUsage>, std::string> read_devices(const Value& value) {
  if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
  std::vector<sync::DeviceUsage> devices;
  for (const Value& item : value) {
    auto device = read_device(item);
    // One bad device fails the whole list, and with it the usage that holds it.
    if (!device) return std::unexpected(device.error());
    devices.push_back(std::move(*device));
  }
  return devices;
}

std::expected<sync::ResourceUsage, std::string> read_resources(const Value& value) {
  return read_record<sync::ResourceUsage>(value, "struct ResourceUsage",
                                          [](json::RecordReader& r, sync::ResourceUsage& resources) {
                                            r.optional("themes", resources.themes, json::as_u64);
                                            r.optional("extensions", resources.extensions, json::as_u64);
                                            r.optional("schemas", resources.schemas, json::as_u64);
                                          });
}

std::expected<ProviderUsage, std::string> read_provider(const Value& value) {
  return read_record<ProviderUsage>(value, "struct ProviderUsage", [](json::RecordReader& r, ProviderUsage& provider) {
    r.optional("used", provider.used, json::as_u64);
    // Null is accepted because `optional_number` writes it for an unknown figure; it reads back as
    // absent, not as 0.
    r.optional("available", provider.available, json::or_null(json::as_u64));
    r.optional("quota", provider.quota, json::or_null(json::as_u64));
  });
}

// Keeps the key in the output with null as its value, so an unknown figure stays distinct from a
// real 0.
OrderedValue optional_number(const std::optional<std::uint64_t>& value) {
  return value ? OrderedValue(*value) : OrderedValue(nullptr);
}

}  // namespace

OrderedValue usage_to_json(const Usage& usage) {
  OrderedValue out = OrderedValue::object();
  out["computed_at"] = usage.computed_at;
  out["total"] = usage.total;
  out["blobs"] = usage.blobs;
  // Left out altogether when absent, unlike the provider's figures, which are written as null.
  // `parse_usage` reads both forms as absent.
  if (usage.blobs_unreferenced) out["blobs_unreferenced"] = *usage.blobs_unreferenced;
  OrderedValue devices = OrderedValue::array();
  for (const auto& device : usage.devices) {
    OrderedValue item = OrderedValue::object();
    item["id"] = device.id;
    item["learned"] = device.learned;
    item["stats"] = device.stats;
    devices.push_back(std::move(item));
  }
  // Written even when there are no devices, as an empty array.
  out["devices"] = std::move(devices);
  out["other"] = usage.other;
  // Absent resources leave no key, while present ones with three zeros are written in full, so the
  // two cases survive a round trip.
  if (usage.resources) {
    OrderedValue resources = OrderedValue::object();
    resources["themes"] = usage.resources->themes;
    resources["extensions"] = usage.resources->extensions;
    resources["schemas"] = usage.resources->schemas;
    out["resources"] = std::move(resources);
  }
  if (usage.provider) {
    OrderedValue provider = OrderedValue::object();
    provider["used"] = usage.provider->used;
    provider["available"] = optional_number(usage.provider->available);
    provider["quota"] = optional_number(usage.provider->quota);
    out["provider"] = std::move(provider);
  }
  return out;
}

std::string cached_to_text(const Cached& cached) {
  OrderedValue out = OrderedValue::object();
  out["library"] = cached.library;
  out["usage"] = usage_to_json(cached.usage);
  return json::dump_compact(out);
}

// Since every member is optional, `{}` parses to a usage with empty values, while an array or a
// number is an error. It also serves as the reader of the "usage" member in `parse_cached`.
std::expected<Usage, std::string> parse_usage(const Value& value) {
  return read_record<Usage>(value, "struct Usage", [](json::RecordReader& r, Usage& usage) {
    // The one signed number here; the sizes and counts are read as unsigned.
    r.optional("computed_at", usage.computed_at, json::as_i64);
    r.optional("total", usage.total, json::as_u64);
    r.optional("blobs", usage.blobs, json::as_u64);
    r.optional("blobs_unreferenced", usage.blobs_unreferenced, json::or_null(json::as_u64));
    r.optional("devices", usage.devices, read_devices);
    r.optional("other", usage.other, json::as_u64);
    r.optional("resources", usage.resources, json::or_null(read_resources));
    r.optional("provider", usage.provider, json::or_null(read_provider));
  });
}

std::expected<Cached, std::string> parse_cached(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error().text());
  if (auto ok = json::require_object(*parsed, "struct Cached"); !ok) return std::unexpected(ok.error());
  Cached cached;
  json::RecordReader r(*parsed);
  // Both members are required: `{"library":"x"}` is refused, while `{"library":"x","usage":{}}` is
  // accepted.
  r.required("library", cached.library, json::as_string);
  r.required("usage", cached.usage, parse_usage);
  if (auto ok = r.finish(); !ok) return std::unexpected(ok.error());
  return cached;
}

// A failed read, absent content and text that does not parse all give an empty result, so the
// caller cannot tell them apart and no error text gets out.
std::optional<Cached> load_usage_cache(const std::filesystem::path& state_dir) {
  auto bytes = platform::read_whole_file(state_dir / kUsageFileName);
  // The result has two layers: the outer one fails on a read error, the inner one is empty when
  // there is nothing to return. Both must be checked before the double dereference below.
  if (!bytes || !*bytes) return std::nullopt;
  auto cached = parse_cached(utils::as_text(**bytes));
  if (!cached) return std::nullopt;
  return std::move(*cached);
}

std::expected<void, std::string> write_usage_cache(const std::filesystem::path& state_dir, const Cached& cached) {
  // The text is a temporary that lives until the end of this full expression, so its bytes stay
  // valid for the whole call. The atomic write means a reader finds the old file or the new one,
  // not a half-written mix.
  return platform::write_file_atomic(state_dir / kUsageFileName, utils::as_bytes(cached_to_text(cached)));
}

}  // namespace drel::sync_service
