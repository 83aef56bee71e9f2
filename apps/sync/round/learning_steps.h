#pragma once
// The learning-data part of a round, as the round driver sees it. The driver decides when
// it is due and what gates it; what it does lives behind this interface. Until learning
// data are synced, the steps report that nothing ran, so a round never counts them as done.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "drel-sync-ipc/settings.h"
#include "drel-sync/crypto/secret_key.h"
#include "drel-sync/learn/learn_round.h"
#include "drel-sync/net/storage_backend.h"
#include "sync/core/core_link.h"

namespace drel::sync_service {

// What a round hands the learning-data part when it is due.
struct LearningContext {
  std::string library;  // the key-check token the learning state is filed under
  std::filesystem::path state_dir;
  std::filesystem::path user_dir;
  ipc::SyncContent content;
  std::shared_ptr<CoreLink> core;
  // Learning data are only received this round (a newer store format, or an inactive account).
  bool publish_blocked = false;
  std::string device_id;  // the device id this round runs under
  std::uint64_t now = 0;  // the round's time, Unix seconds
};

enum class LearnPreparation { NotRun, Prepared };

// One object per round: it may keep what `prepare` loaded for `run_round`.
class LearningSteps {
 public:
  virtual ~LearningSteps() = default;
  // Before the file round: recover or create the learning state and record local changes.
  // NotRun when nothing was prepared; an error text fails the learning part of this round.
  virtual std::expected<LearnPreparation, std::string> prepare(sync::StorageBackend& backend, LearningContext& context,
                                                               const sync::SecretKey& files_key) = 0;
  // After a successful file round, only when `prepare` gave Prepared: the warnings to log and
  // the devices whose learning lanes this device holds (for the removed-device query).
  virtual std::expected<sync::LearnOutcome, std::string> run_round(sync::StorageBackend& backend,
                                                                   LearningContext& context,
                                                                   const sync::SecretKey& files_key) = 0;
};

// The learning-data sync is not part of this build: nothing is prepared, nothing runs.
class NoLearningSteps final : public LearningSteps {
 public:
  std::expected<LearnPreparation, std::string> prepare(sync::StorageBackend&, LearningContext&,
                                                       const sync::SecretKey&) override {
    return LearnPreparation::NotRun;
  }
  std::expected<sync::LearnOutcome, std::string> run_round(sync::StorageBackend&, LearningContext&,
                                                           const sync::SecretKey&) override {
    return sync::LearnOutcome{};
  }
};

}  // namespace drel::sync_service
