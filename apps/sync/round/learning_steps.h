#pragma once
// The learning-data part of a round, as the round driver sees it. The driver decides when
// it is due and what gates it; what it does lives behind this interface.
#include <expected>
#include <string>

#include "drel-sync/crypto/secret_key.h"
#include "drel-sync/learn/learn_context.h"
#include "drel-sync/learn/learn_round.h"
#include "drel-sync/net/storage_backend.h"

namespace drel::sync_service {

enum class LearnPreparation { NotRun, Prepared };

// One object per round: it may keep what `prepare` loaded for `run_round`.
class LearningSteps {
 public:
  virtual ~LearningSteps() = default;
  // Before the file round: recover or create the learning state and record local changes.
  // NotRun when nothing was prepared; an error text fails the learning part of this round.
  virtual std::expected<LearnPreparation, std::string> prepare(sync::StorageBackend& backend,
                                                               const sync::LearnContext& context,
                                                               const sync::SecretKey& files_key) = 0;
  // After a successful file round, only when `prepare` gave Prepared: the warnings to log and
  // the devices whose learning lanes this device holds (for the removed-device query).
  virtual std::expected<sync::LearnReport, std::string> run_round(sync::StorageBackend& backend,
                                                                  const sync::LearnContext& context,
                                                                  const sync::SecretKey& files_key) = 0;
};

}  // namespace drel::sync_service
