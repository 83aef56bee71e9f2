#pragma once
// The commands' side of the learning-data state of a library: created when a key or an
// identity changes, re-read afterwards, removed when a key change is rolled back.
//
// This build keeps no learning-data state yet, so creating one succeeds without writing
// anything and there is nothing to remove; the commands already call these at the points
// where the state belongs.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "drel-sync/crypto/secret_key.h"
#include "drel-sync/net/storage_backend.h"

namespace drel::sync_service {

struct Runner;

struct LearnStartFresh {};
struct LearnStartResetByMe {};
struct LearnStartRejoin {};
struct LearnStartClaim {
  std::string dev;
  bool old_counted = false;
};
using LearnStart = std::variant<LearnStartFresh, LearnStartResetByMe, LearnStartRejoin, LearnStartClaim>;

// Needs a loadable sync key (its text is the error otherwise); does nothing without a
// key-check token; failures read "初始化学习数据状态失败: {}".
std::expected<void, std::string> init_learn_state(Runner& runner, const LearnStart& start);

// Re-reads the last learning-data success of this library and resets the learning retry.
void reload_learn_state(Runner& runner);

// Removes the learning-data state of the current library and key, if any.
void delete_learn_states(Runner& runner);

// After the device id changed: the learning state follows the new id. None when there is
// no key-check token (nothing to renumber); else the warnings to log, or a failure text.
// With `retire`, the old id's lane is this device's own and is left to be retired by the
// next learning round, which publishes the lane again under the new id first.
std::expected<std::optional<std::vector<std::string>>, std::string> renumber_learn_data(
    Runner& runner, sync::StorageBackend& store, bool retire);

// Deletes a removed device's learning lane, then (when this library keeps a learning
// state) forgets the device there; the number of lane objects deleted.
std::expected<std::uint64_t, std::string> purge_device_learn_data(Runner& runner, sync::StorageBackend& store,
                                                                  std::string_view device);

}  // namespace drel::sync_service
