#pragma once
// Creating the learning state of a library this device has none for. The start mode decides
// how much of the local learning data counts as this device's own in the library, so that
// nothing is counted twice: everything (a first join or a new store), only what grew since
// the previous library (a new key on the same store), or nothing beyond a claimed lane.
#include <expected>
#include <string>

#include "drel-sync/crypto/secret_key.h"
#include "drel-sync/learn/core_requests.h"
#include "drel-sync/learn/learn_context.h"
#include "drel-sync/learn/learn_state.h"
#include "drel-sync/net/storage_backend.h"

namespace drel::sync {

struct LearnStart {
  enum class Kind { Fresh, ResetByMe, Rejoin, Claim };
  Kind kind = Kind::Fresh;
  std::string dev;           // Claim: the device id taken over
  bool old_counted = false;  // Claim: this installation's data already counts under its former id

  static LearnStart fresh() { return {Kind::Fresh, {}, false}; }
  static LearnStart reset_by_me() { return {Kind::ResetByMe, {}, false}; }
  static LearnStart rejoin() { return {Kind::Rejoin, {}, false}; }
  static LearnStart claim(std::string dev, bool old_counted) { return {Kind::Claim, std::move(dev), old_counted}; }
};

// "Fresh", "ResetByMe", "Rejoin", or `Claim { dev: "…", old_counted: … }` as the log shows it.
std::string learn_start_text(const LearnStart& start);

// Builds and saves the new state; `state` is replaced only on success.
std::expected<void, std::string> initialise_learn_state(const LearnContext& context, LearnCoreRequests& core,
                                                        LearnState& state, const LearnStart& requested,
                                                        StorageBackend& backend, const SecretKey& files_key);

}  // namespace drel::sync
