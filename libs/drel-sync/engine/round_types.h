#pragma once
// The records a sync round takes and gives: its options, the part of the sync state it
// reads and replaces, the namespace of the user folder it works on, and its outcome.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "drel-sync/manifest.h"
#include "drel-sync/merge/merge_result.h"
#include "drel-sync/shared_file_map.h"

namespace drel::sync {

struct RoundOptions {
  std::string group;  // the device group's id
  bool mobile = false;
  std::uint64_t now = 0;  // Unix seconds
  // Read only by the driver: run even during the pause after a backoff or a full store.
  bool forced = false;
  bool run_gc = false;               // collect unreferenced blobs (seven days old) at the end
  bool deletions_confirmed = false;  // skip the mass-deletion guard
  bool receive_only = false;         // the caller asks for a receive-only round
  bool account_not_active = false;   // the vendor account is not active: no urgent collection
  bool urgent_gc = false;            // collect unreferenced blobs (one hour old) before planning
};

// The fields of the sync state a round reads and changes in place.
struct RoundState {
  std::string device;
  std::uint64_t lamport = 0;
  std::uint64_t gen = 0;  // "gen_"
  std::string last_nonce;
  SharedFileMap files;                           // shared with the caller's state until the round changes it
  std::map<std::string, Manifest> remote_cache;  // device id -> newest manifest read
  std::string published_digest;
  std::vector<std::string> pending;
  bool operator==(const RoundState&) const = default;
};

struct RoundConflict {
  std::string path;                  // file key
  std::vector<MergeConflict> notes;  // items a merge left unreconciled
  std::optional<std::string> copy;   // file key of the conflict copy
  bool operator==(const RoundConflict&) const = default;
};

struct RoundOutcome {
  std::optional<std::uint64_t> published;
  std::vector<std::string> uploaded;
  std::vector<std::string> downloaded;
  std::vector<std::string> merged;
  std::vector<std::string> deleted_local;
  std::vector<std::string> deleted_remote;
  std::vector<RoundConflict> conflicts;
  std::vector<std::string> warnings;
  std::optional<std::string> note;  // set when the store lets this device only receive
  std::uint64_t collected = 0;
  bool skipped = false;  // set only by the driver
  bool operator==(const RoundOutcome&) const = default;
};

}  // namespace drel::sync
