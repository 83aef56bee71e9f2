#pragma once
// "state.json": what the service remembers between runs about this device's place in the
// sync library. Read once at start, written whole (atomically) after every change.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drel-platform/file_system.h"
#include "drel-sync/manifest.h"
#include "drel-sync/shared_file_map.h"
#include "sync/local/halt.h"
#include "sync/local/own_state_files.h"

namespace drel::sync_service {

// Where the device id came from.
enum class IdSource { Unknown, Name, DeviceName, Host, Model, Random };
std::string_view id_source_text(IdSource source);
std::optional<IdSource> id_source_from_text(std::string_view text);

struct RetryState {
  std::uint32_t failures = 0;
  std::uint64_t next_at = 0;   // wall clock, Unix seconds; 0 = none
  std::optional<Halt> halted;  // written as its sentence
  std::optional<std::string> last_error;
  bool operator==(const RetryState&) const = default;
};

// A former id of this device whose remote objects are still to be deleted.
struct RetiredId {
  std::string id;
  std::string nonce;
  std::uint64_t gen = 0;
  bool operator==(const RetiredId&) const = default;
};

struct SyncState {
  std::string device;
  std::uint64_t lamport = 0;
  std::uint64_t gen = 0;  // "gen_"
  std::string last_nonce;
  sync::SharedFileMap files;
  std::map<std::string, sync::Manifest> remote_cache;
  std::string published_digest;
  std::vector<std::string> pending;
  RetryState retry;
  std::optional<std::uint64_t> last_ok;
  std::string group;
  std::string group_name;
  std::uint64_t group_name_at = 0;
  bool identity_confirmed = false;
  std::vector<RetiredId> retired_ids;
  IdSource id_source = IdSource::Unknown;
  bool quota_hit = false;
  bool operator==(const SyncState&) const = default;
};

// "device" and "group" the id, the given source, everything else empty.
SyncState new_sync_state(std::string device, IdSource source);

// The file's text: one compact object, every key in its order, absent values as null.
std::string sync_state_to_text(const SyncState& state);
// The same text written to a new file at `path` in pieces of about `piece_size` bytes.
platform::SysResult<void> write_state_pieces(platform::FileSystem& fs, const std::filesystem::path& path,
                                             const SyncState& state, std::size_t piece_size);
// Strict reading: records refuse repeated keys, the maps keep the later value; the device id
// must be valid. The error is the reader's message.
std::expected<SyncState, std::string> sync_state_from_text(std::string_view text);

struct LoadedState {
  SyncState state;
  // The file exists but could not be read: it must not be overwritten by this run.
  bool read_failed = false;
};

// Never fails: a missing file gives the fresh state silently, an unreadable one is logged and
// left alone, a corrupt one is moved to "state.json.bad".
LoadedState load_sync_state(const std::filesystem::path& state_dir, const std::string& device, IdSource source);

// Writes the whole state through a unique temporary; failures are logged.
void write_sync_state(const std::filesystem::path& state_dir, const SyncState& state);

}  // namespace drel::sync_service
