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
#include "drel-sync/learn/round_memo.h"
#include "sync/core/core_link.h"
#include "sync/round/learning_steps.h"

namespace drel::sync_service {

// What the learning steps keep between the rounds of one service: which groups' inputs have
// not moved, and the learning state as the last step left it (on disk as well).
struct LearningMemory {
  sync::LearnMemo memo;
  sync::LearnState state;
};

class LibraryLearningSteps final : public LearningSteps {
 public:
  // Tables are rewritten only under the core's edit sessions: without a core, nothing is prepared.
  explicit LibraryLearningSteps(std::shared_ptr<CoreLink> core,
                                std::shared_ptr<LearningMemory> memory = std::make_shared<LearningMemory>())
      : core_(std::move(core)), memory_(std::move(memory)) {}
  std::expected<LearnPreparation, std::string> prepare(sync::StorageBackend& backend, const sync::LearnContext& context,
                                                       const sync::SecretKey& files_key) override;
  std::expected<sync::LearnReport, std::string> run_round(sync::StorageBackend& backend,
                                                          const sync::LearnContext& context,
                                                          const sync::SecretKey& files_key) override;

 private:
  std::shared_ptr<CoreLink> core_;
  std::shared_ptr<LearningMemory> memory_;
  sync::LearnState& state_ = memory_->state;
  std::set<std::string> skipped_;
};

// The last successful learning round of the library, 0 when it has none or its state is unreadable.
std::uint64_t learn_last_ok_of(const std::filesystem::path& state_dir, const std::string& library);

}  // namespace drel::sync_service
