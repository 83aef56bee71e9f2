#pragma once
// Every file and folder the service writes in its state folder, with the temporaries and
// set-aside copies its writers leave beside them, declared in this one place. When the state
// folder is the user folder itself, these are the service's own entries there: rounds, change
// scans, the watcher and clear_config tell them from the user's files by this list alone.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "drel-sync/keys/excluded_paths.h"

namespace drel::sync_service {

inline constexpr std::string_view kStateFileName = "state.json";
// An unreadable "state.json", set aside when a fresh state replaces it.
inline constexpr std::string_view kStateBadFileName = "state.json.bad";
inline constexpr std::string_view kSecretsFileName = "secrets.bin";
inline constexpr std::string_view kUsageFileName = "usage.json";
inline constexpr std::string_view kSettingsFileName = "settings.toml";
// The content hashes of the user folder's files, remembered between rounds.
inline constexpr std::string_view kHashCacheFileName = "hashes.bin";
// Where a round records how far the user folder got with its publication.
inline constexpr std::string_view kApplyRecordFile = "apply-record";
// Where a round keeps what the last complete blob collection saw.
inline constexpr std::string_view kCollectionMemoFile = "collection-record";
// Where a round keeps this device's newest manifest as the store last showed it.
inline constexpr std::string_view kOwnPublicationFile = "publication-record";
// Where a round notes the contents it sets out to put until they are stored whole.
inline constexpr std::string_view kUnfinishedPutsFile = "blob-puts";
// Where a round keeps the contents of the files it merges, for merges whose base the store
// no longer has.
inline constexpr std::string_view kMergeBasesFolder = "merge-bases";

// How the names of one of the service's entries look. Each form is exactly what a writer makes:
// a user's file that only begins like one of them is the user's.
struct OwnStateName {
  enum class Form : std::uint8_t {
    Exact,            // this name: a file, or a folder with everything in it
    UniqueTemporary,  // a random temporary the platform makes beside the file of this name
    DamagedCopy,      // a copy of this damaged file kept aside: ".bad", ".bad.1", …
    HeldContent,      // a round's held content spilled to disk (the text is their beginning)
  };
  std::string text;
  Form form = Form::Exact;
  bool operator==(const OwnStateName&) const = default;
};

// The service's entries directly in its state folder.
const std::vector<OwnStateName>& own_state_names();

// Whether `name`, an entry directly in the state folder, is one of the service's own.
bool is_own_state_entry(std::string_view name);

// The service's entries as paths of a user folder that is also its state folder.
sync::ExcludedPaths own_state_exclusions();

}  // namespace drel::sync_service
