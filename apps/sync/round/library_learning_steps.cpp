#include "sync/round/library_learning_steps.h"

#include "drel-sync/errors/sync_error.h"
#include "drel-sync/learn/core_requests.h"
#include "drel-sync/learn/lane.h"
#include "drel-sync/learn/learn_round.h"
#include "drel-sync/learn/learn_state_file.h"
#include "drel-sync/learn/local_recording.h"
#include "drel-sync/learn/materialize.h"
#include "drel-sync/learn/start_modes.h"
#include "drel-sync/learn/texts.h"
#include "drel-utils/fill.h"
#include "drel-utils/log.h"
#include "sync/core/linked_learn_core.h"

namespace drel::sync_service {
namespace {

// A library without a state gets one: the own lane is claimed back when the store has it,
// a state kept for an earlier key on the same store counts only what grew since, and
// otherwise everything local is this device's own.
std::expected<sync::LearnStart, std::string> choose_start(const sync::LearnContext& context,
                                                          sync::StorageBackend& backend) {
  auto lanes = sync::list_learn_lanes(backend);
  if (!lanes) return std::unexpected(sync::user_text(lanes.error()));
  if (lanes->contains(context.device_id)) return sync::LearnStart::claim(context.device_id, false);
  if (sync::learn_state_exists(context.state_dir, context.library)) return sync::LearnStart::fresh();
  if (sync::find_previous_learn_state(context.state_dir, context.library)) return sync::LearnStart::rejoin();
  return sync::LearnStart::fresh();
}

}  // namespace

std::expected<LearnPreparation, std::string> LibraryLearningSteps::prepare(sync::StorageBackend& backend,
                                                                           const sync::LearnContext& context,
                                                                           const sync::SecretKey& files_key) {
  if (!core_) return LearnPreparation::NotRun;
  LinkedLearnCore core(*core_);
  sync::LearnMemo& memo = memory_->memo;
  // The state the last step saved is used as it is while the file is still that save.
  const bool current = memo.state_current(context);
  memo.state_unknown();
  if (current) {
    if (auto settled = sync::resolve_pending_materialization(context, state_); !settled) {
      return std::unexpected(settled.error());
    }
  } else if (!sync::learn_state_exists(context.state_dir, context.library)) {
    auto mode = choose_start(context, backend);
    if (!mode) return std::unexpected(mode.error());
    utils::log_sync(utils::fill(sync::learn_text::kStartModeLog, sync::learn_start_text(*mode)));
    if (auto made = sync::initialise_learn_state(context, core, state_, *mode, backend, files_key); !made) {
      return std::unexpected(made.error());
    }
  } else {
    auto loaded = sync::load_own_learn_state(context);
    if (!loaded) return std::unexpected(loaded.error());
    state_ = std::move(*loaded);
    if (auto settled = sync::resolve_pending_materialization(context, state_); !settled) {
      return std::unexpected(settled.error());
    }
  }
  // The state in hand is the one in the file now, as the recording's memo may take it.
  memo.state_saved(context);
  // What typing changed in the tables is recorded before the learning round rewrites them.
  auto recorded = sync::record_local_learn_edits(context, core, state_, &memo);
  if (!recorded) return std::unexpected(recorded.error());
  memo.state_saved(context);
  for (const auto& warning : recorded->warnings) utils::log_sync(warning);
  skipped_ = std::move(recorded->skipped);
  return LearnPreparation::Prepared;
}

std::expected<sync::LearnReport, std::string> LibraryLearningSteps::run_round(sync::StorageBackend& backend,
                                                                              const sync::LearnContext& context,
                                                                              const sync::SecretKey& files_key) {
  LinkedLearnCore core(*core_);
  sync::LearnMemo& memo = memory_->memo;
  // The round takes the memo's note of the state file, and leaves it unknown until it has saved.
  sync::LearnRoundIo io;
  io.memo = &memo;
  auto report = sync::run_learn_round(context, core, backend, files_key, state_, skipped_, io);
  if (!report) return std::unexpected(report.error());
  memo.state_saved(context);
  return std::move(*report);
}

std::uint64_t learn_last_ok_of(const std::filesystem::path& state_dir, const std::string& library) {
  auto state = sync::load_learn_state(sync::learn_state_dir(state_dir, library) / sync::kLearnStateFileName);
  return state && state->library == library ? state->last_ok : 0;
}

}  // namespace drel::sync_service
