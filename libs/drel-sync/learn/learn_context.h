#pragma once
// What a caller hands to the learning-data operations: where the folders are, who this
// device is, which library, the time of the round and the content switches. The core link
// for edit sessions is passed separately by the operations that talk to the core.
#include <cstdint>
#include <filesystem>
#include <string>

#include "drel-sync-ipc/settings.h"

namespace drel::sync {

enum class LearnAccess : std::uint8_t {
  Full = 0,         // publish and materialise
  ReceiveOnly = 1,  // nothing is published
  None = 2,         // no learning round
};

struct LearnContext {
  std::filesystem::path userdata_dir;
  std::filesystem::path state_dir;
  std::string device_id;
  std::string library;    // library id, a line feed, the key check of the sync key
  std::uint64_t now = 0;  // Unix seconds, taken once
  ipc::SyncContent content;
  LearnAccess access = LearnAccess::Full;
};

}  // namespace drel::sync
