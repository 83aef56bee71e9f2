#pragma once
// The learning-data part of a round over the learning library: before the file round it
// settles or creates the learning state and records the local table edits; after it, it runs
// the learning round. The core is reached through the service's link.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "drel-sync/learn/learn_state.h"
#include "sync/round/learning_steps.h"

namespace drel::sync_service {

class LibraryLearningSteps final : public LearningSteps {
 public:
  std::expected<LearnPreparation, std::string> prepare(sync::StorageBackend& backend, LearningContext& context,
                                                       const sync::SecretKey& files_key) override;
  std::expected<LearnRoundReport, std::string> run_round(sync::StorageBackend& backend, LearningContext& context,
                                                         const sync::SecretKey& files_key) override;

 private:
  sync::LearnState state_;
  std::set<std::string> skipped_;
};

// The last successful learning round of the library, 0 when it has none or its state is unreadable.
std::uint64_t learn_last_ok_of(const std::filesystem::path& state_dir, const std::string& library);

}  // namespace drel::sync_service
