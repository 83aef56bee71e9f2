#pragma once
// The commands' side of the learning-data state of a library: created when a key or an
// identity changes, re-read afterwards, removed when a key change is rolled back, moved to a
// new device id, and rid of a purged device.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drel-sync/crypto/secret_key.h"
#include "drel-sync/learn/start_modes.h"
#include "drel-sync/net/storage_backend.h"

namespace drel::sync_service {

struct Runner;

// Creates the state of the current library and key for the start mode (a claim reads the
// claimed lane from `store`). Needs a loadable sync key (its text is the error otherwise);
// does nothing without a key-check token; failures read "初始化学习数据状态失败: {}".
std::expected<void, std::string> init_learn_state(Runner& runner, const sync::LearnStart& start,
                                                  sync::StorageBackend& store);

// Re-reads the last learning-data success of this library and resets the learning retry.
void reload_learn_state(Runner& runner);

// Removes the learning-data state folder of the current library and key, if any; a failure
// is logged.
void delete_learn_states(Runner& runner);

// After the device id changed: the learning state follows the new id. None when there is
// no key-check token (nothing to renumber); else the warnings to log, or a failure text.
// With `retire` (the old id was this device's own) a published lane is published again
// under the new id and the old id's lane deleted; otherwise the state only records the new
// id, and the next learning round starts a lane under it.
std::expected<std::optional<std::vector<std::string>>, std::string> renumber_learn_data(Runner& runner,
                                                                                        sync::StorageBackend& store,
                                                                                        const sync::SecretKey& key,
                                                                                        bool retire);

// Deletes a removed device's learning lane, then (when this library keeps a learning
// state) forgets the device there; the number of lane objects deleted.
std::expected<std::uint64_t, std::string> purge_device_learn_data(Runner& runner, sync::StorageBackend& store,
                                                                  std::string_view device);

}  // namespace drel::sync_service
