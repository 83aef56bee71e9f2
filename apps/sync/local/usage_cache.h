#pragma once
// The storage-usage report and the cache of the last one: in memory and in "usage.json" in
// the state folder, filed under the key-check token of the library and key it belongs to, so
// the status never shows another library's figures.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drel-sync/engine/usage.h"
#include "drel-utils/json.h"
#include "sync/local/own_state_files.h"

namespace drel::sync_service {

// The storage provider's own figures.
struct ProviderUsage {
  std::uint64_t used = 0;
  std::optional<std::uint64_t> available;
  std::optional<std::uint64_t> quota;
  bool operator==(const ProviderUsage&) const = default;
};

struct Usage {
  std::int64_t computed_at = 0;  // Unix seconds
  std::uint64_t total = 0;
  std::uint64_t blobs = 0;
  std::optional<std::uint64_t> blobs_unreferenced;
  std::vector<sync::DeviceUsage> devices;
  std::uint64_t other = 0;
  std::optional<sync::ResourceUsage> resources;
  std::optional<ProviderUsage> provider;
  bool operator==(const Usage&) const = default;
};

// The content of "usage.json": the report and the key-check token it was computed under.
struct Cached {
  std::string library;
  Usage usage;
  bool operator==(const Cached&) const = default;
};

// The one writer of the report, used for "usage.json" and for the status frame.
utils::json::OrderedValue usage_to_json(const Usage& usage);
std::string cached_to_text(const Cached& cached);

// Every key may be missing (empty value); null is absent for the optional fields; unknown
// keys are ignored; a key given twice refuses the whole content.
std::expected<Usage, std::string> parse_usage(const utils::json::Value& value);
std::expected<Cached, std::string> parse_cached(std::string_view text);

// The cache as found at start: a missing, unreadable or unparsable file gives none.
std::optional<Cached> load_usage_cache(const std::filesystem::path& state_dir);
// Replaces "usage.json" whole; the error is the text of the atomic write.
std::expected<void, std::string> write_usage_cache(const std::filesystem::path& state_dir, const Cached& cached);

inline constexpr const char* kUsageFailedText = "统计空间占用失败: {}";

}  // namespace drel::sync_service
