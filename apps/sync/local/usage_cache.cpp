#include "sync/local/usage_cache.h"

#include "drel-platform/whole_file.h"
#include "drel-platform/atomic_file.h"

namespace drel::sync_service {
namespace {

namespace json = utils::json;
using json::OrderedValue;
using json::Value;

// Reads `name` with `read` into `out` when present; a missing key keeps the empty value.
template <class T, class Read>
std::expected<void, std::string> read_into(const Value& object, std::string_view name, Read read, T& out) {
  const Value* field = json::find_field(object, name);
  if (field == nullptr) return {};
  auto value = read(*field);
  if (!value) return std::unexpected(value.error());
  out = std::move(*value);
  return {};
}

template <class T, class Read>
std::expected<void, std::string> read_optional_into(const Value& object, std::string_view name, Read read,
                                                    std::optional<T>& out) {
  auto value = json::optional_field(object, name, read);
  if (!value) return std::unexpected(value.error());
  out = std::move(*value);
  return {};
}

#define DREL_TRY(expr)                                     \
  do {                                                     \
    if (auto done_ = (expr); !done_) return std::unexpected(done_.error()); \
  } while (false)

std::expected<sync::DeviceUsage, std::string> read_device(const Value& value) {
  DREL_TRY(json::require_object(value, "struct DeviceUsage"));
  sync::DeviceUsage device;
  DREL_TRY(read_into(value, "id", json::as_string, device.id));
  DREL_TRY(read_into(value, "learned", json::as_u64, device.learned));
  DREL_TRY(read_into(value, "stats", json::as_u64, device.stats));
  return device;
}

std::expected<std::vector<sync::DeviceUsage>, std::string> read_devices(const Value& value) {
  if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
  std::vector<sync::DeviceUsage> devices;
  for (const Value& item : value) {
    auto device = read_device(item);
    if (!device) return std::unexpected(device.error());
    devices.push_back(std::move(*device));
  }
  return devices;
}

std::expected<sync::ResourceUsage, std::string> read_resources(const Value& value) {
  DREL_TRY(json::require_object(value, "struct ResourceUsage"));
  sync::ResourceUsage resources;
  DREL_TRY(read_into(value, "themes", json::as_u64, resources.themes));
  DREL_TRY(read_into(value, "extensions", json::as_u64, resources.extensions));
  DREL_TRY(read_into(value, "schemas", json::as_u64, resources.schemas));
  return resources;
}

std::expected<ProviderUsage, std::string> read_provider(const Value& value) {
  DREL_TRY(json::require_object(value, "struct ProviderUsage"));
  ProviderUsage provider;
  DREL_TRY(read_into(value, "used", json::as_u64, provider.used));
  DREL_TRY(read_optional_into(value, "available", json::as_u64, provider.available));
  DREL_TRY(read_optional_into(value, "quota", json::as_u64, provider.quota));
  return provider;
}

OrderedValue optional_number(const std::optional<std::uint64_t>& value) {
  return value ? OrderedValue(*value) : OrderedValue(nullptr);
}

}  // namespace

OrderedValue usage_to_json(const Usage& usage) {
  OrderedValue out = OrderedValue::object();
  out["computed_at"] = usage.computed_at;
  out["total"] = usage.total;
  out["blobs"] = usage.blobs;
  if (usage.blobs_unreferenced) out["blobs_unreferenced"] = *usage.blobs_unreferenced;
  OrderedValue devices = OrderedValue::array();
  for (const auto& device : usage.devices) {
    OrderedValue item = OrderedValue::object();
    item["id"] = device.id;
    item["learned"] = device.learned;
    item["stats"] = device.stats;
    devices.push_back(std::move(item));
  }
  out["devices"] = std::move(devices);
  out["other"] = usage.other;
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

std::expected<Usage, std::string> parse_usage(const Value& value) {
  DREL_TRY(json::require_object(value, "struct Usage"));
  Usage usage;
  DREL_TRY(read_into(value, "computed_at", json::as_i64, usage.computed_at));
  DREL_TRY(read_into(value, "total", json::as_u64, usage.total));
  DREL_TRY(read_into(value, "blobs", json::as_u64, usage.blobs));
  DREL_TRY(read_optional_into(value, "blobs_unreferenced", json::as_u64, usage.blobs_unreferenced));
  DREL_TRY(read_into(value, "devices", read_devices, usage.devices));
  DREL_TRY(read_into(value, "other", json::as_u64, usage.other));
  DREL_TRY(read_optional_into(value, "resources", read_resources, usage.resources));
  DREL_TRY(read_optional_into(value, "provider", read_provider, usage.provider));
  return usage;
}

std::expected<Cached, std::string> parse_cached(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error().text());
  DREL_TRY(json::require_object(*parsed, "struct Cached"));
  auto library = json::required_field(*parsed, "library", json::as_string);
  if (!library) return std::unexpected(library.error());
  auto usage = json::required_field(*parsed, "usage", parse_usage);
  if (!usage) return std::unexpected(usage.error());
  return Cached{std::move(*library), std::move(*usage)};
}

std::optional<Cached> load_usage_cache(const std::filesystem::path& state_dir) {
  auto bytes = platform::read_whole_file(state_dir / kUsageFileName);
  if (!bytes || !*bytes) return std::nullopt;
  auto cached = parse_cached(utils::as_text(**bytes));
  if (!cached) return std::nullopt;
  return std::move(*cached);
}

std::expected<void, std::string> write_usage_cache(const std::filesystem::path& state_dir, const Cached& cached) {
  return platform::write_file_atomic(state_dir / kUsageFileName, utils::as_bytes(cached_to_text(cached)));
}

}  // namespace drel::sync_service
