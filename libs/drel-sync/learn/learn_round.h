#pragma once
// The learning half of a sync round: publish this device's lane, delete the lanes of its
// former ids, refresh the peers' mirrors, rebuild the tables under the core's edit sessions,
// copy the peers' statistics and save the state.
#include <expected>
#include <set>
#include <string>
#include <vector>

#include "drel-platform/file_system.h"
#include "drel-platform/random.h"
#include "drel-sync/crypto/secret_key.h"
#include "drel-sync/learn/core_requests.h"
#include "drel-sync/learn/learn_context.h"
#include "drel-sync/learn/learn_state.h"
#include "drel-sync/learn/round_memo.h"
#include "drel-sync/net/storage_backend.h"

namespace drel::sync {

// What a learning round that ran tells its caller.
struct LearnReport {
  std::vector<std::string> warnings;  // in the order they arose; the caller logs each
  std::set<std::string> lanes;        // devices owning a lane, without the ids deleted this round
};

// What a test substitutes: the disk that carries the table writes and the token's random source;
// and what the caller keeps between rounds to skip the work of groups whose inputs have not moved.
// The round also takes from the memo whether the state file is still the save it last noted
// (LearnMemo::state_saved), and leaves that unknown until the caller notes the round's save.
struct LearnRoundIo {
  platform::FileSystem* table_fs = &platform::system_file_system();
  platform::Random* random = &platform::system_random();
  LearnMemo* memo = nullptr;
};

// `skipped`: groups whose edit the core refused earlier in the same round; they are not rebuilt.
std::expected<LearnReport, std::string> run_learn_round(const LearnContext& context, LearnCoreRequests& core,
                                                        StorageBackend& backend, const SecretKey& files_key,
                                                        LearnState& state, const std::set<std::string>& skipped,
                                                        LearnRoundIo io = {});

// Publishes the whole own lane (every contribution as its base) under the context's device id
// as a new lane; a former id goes into "retire".
std::expected<void, std::string> publish_learn_lane(const LearnContext& context, StorageBackend& backend,
                                                    const SecretKey& files_key, LearnState& state,
                                                    const std::string& owner_nonce);

// Deletes the lane of every retired id; a failed delete keeps the id (with a warning).
std::vector<std::string> delete_retired_learn_ids(const LearnContext& context, StorageBackend& backend,
                                                  LearnState& state, std::vector<std::string>& warnings);

// True when the id must stay in "retire".
bool delete_retired_learn_id(StorageBackend& backend, const std::string& id, std::vector<std::string>& deleted,
                             std::vector<std::string>& warnings);

}  // namespace drel::sync
