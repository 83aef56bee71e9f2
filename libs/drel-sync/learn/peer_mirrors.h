#pragma once
// Local copies of the other devices' lanes ("mirrors") in the learning state folder, so that
// merging tables and copying statistics read local files only. A new mirror generation is
// built in a ".tmp-" folder beside the current one and renamed into place; the state points
// at it only once it is whole.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drel-sync/crypto/secret_key.h"
#include "drel-sync/learn/learn_context.h"
#include "drel-sync/learn/learn_state.h"
#include "drel-sync/net/storage_backend.h"

namespace drel::sync {

// dir/peers/{device}/{gen}
std::filesystem::path peer_mirror_dir(const std::filesystem::path& learn_dir, std::string_view device,
                                      std::uint64_t gen);

// Forgets the peers whose data left the store, fetches every peer's newer index generation
// and its changed files, and writes new mirrors. Problems of one peer become warnings; a
// storage failure or a failed save ends the refresh with its user text.
std::expected<void, std::string> refresh_peer_mirrors(const LearnContext& context, StorageBackend& backend,
                                                      const SecretKey& files_key, LearnState& state,
                                                      std::span<const std::string> learn_keys,
                                                      std::vector<std::string>& warnings);

// Removes everything the state knows of the peer and its mirror folder; the caller saves.
void forget_peer(const std::filesystem::path& learn_dir, LearnState& state, std::string_view device);

class LearnMemo;

// Whether a refresh would find nothing to do: every known peer still has a lane in the listing
// and every listed lane is mirrored at its newest generation.
bool peer_mirrors_up_to_date(const LearnContext& context, const LearnState& state,
                             std::span<const std::string> learn_keys);

// Deletes mirror folders that neither the state nor any group's merged generation names. With a
// memo, the folders are not listed again while they show what the last listing found nothing to
// delete in and the state names the same mirrors.
void prune_peer_mirrors(const LearnContext& context, const LearnState& state, LearnMemo* memo = nullptr);

}  // namespace drel::sync
