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
#include "sync/round/learn_adapters.h"

namespace drel::sync_service {
namespace {

sync::LearnContext learn_context(const LearningContext& context) {
  sync::LearnContext out;
  out.userdata_dir = context.user_dir;
  out.state_dir = context.state_dir;
  out.device_id = context.device_id;
  out.library = context.library;
  out.now = context.now;
  out.content = learn_switches(context.content);
  out.access = context.publish_blocked ? sync::LearnAccess::ReceiveOnly : sync::LearnAccess::Full;
  return out;
}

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
                                                                           LearningContext& context,
                                                                           const sync::SecretKey& files_key) {
  // Tables are rewritten only under the core's edit sessions: without the core, no learning.
  if (!context.core) return LearnPreparation::NotRun;
  const sync::LearnContext learn = learn_context(context);
  LinkedLearnCore core(*context.core);
  sync::LearnMemo& memo = memory_->memo;
  // The state the last step saved is used as it is while the file is still that save.
  const bool current = memo.state_current(learn);
  memo.state_unknown();
  if (current) {
    if (auto settled = sync::resolve_pending_materialization(learn, state_); !settled) {
      return std::unexpected(settled.error());
    }
  } else if (!sync::learn_state_exists(learn.state_dir, learn.library)) {
    auto mode = choose_start(learn, backend);
    if (!mode) return std::unexpected(mode.error());
    utils::log_sync(utils::fill(sync::learn_text::kStartModeLog, sync::learn_start_text(*mode)));
    if (auto made = sync::initialise_learn_state(learn, core, state_, *mode, backend, files_key); !made) {
      return std::unexpected(made.error());
    }
  } else {
    auto loaded = sync::load_own_learn_state(learn);
    if (!loaded) return std::unexpected(loaded.error());
    state_ = std::move(*loaded);
    if (auto settled = sync::resolve_pending_materialization(learn, state_); !settled) {
      return std::unexpected(settled.error());
    }
  }
  // The state in hand is the one in the file now, as the recording's memo may take it.
  memo.state_saved(learn);
  // What typing changed in the tables is recorded before the learning round rewrites them.
  auto recorded = sync::record_local_learn_edits(learn, core, state_, &memo);
  if (!recorded) return std::unexpected(recorded.error());
  memo.state_saved(learn);
  for (const auto& warning : recorded->warnings) utils::log_sync(warning);
  skipped_ = std::move(recorded->skipped);
  return LearnPreparation::Prepared;
}

std::expected<sync::LearnOutcome, std::string> LibraryLearningSteps::run_round(sync::StorageBackend& backend,
                                                                               LearningContext& context,
                                                                               const sync::SecretKey& files_key) {
  const sync::LearnContext learn = learn_context(context);
  LinkedLearnCore core(*context.core);
  sync::LearnMemo& memo = memory_->memo;
  // The round takes the memo's note of the state file, and leaves it unknown until it has saved.
  sync::LearnRoundIo io;
  io.memo = &memo;
  auto outcome = sync::run_learn_round(learn, core, backend, files_key, state_, skipped_, io);
  if (!outcome) return std::unexpected(outcome.error());
  memo.state_saved(learn);
  return std::move(*outcome);
}

std::uint64_t learn_last_ok_of(const std::filesystem::path& state_dir, const std::string& library) {
  auto state = sync::load_learn_state(sync::learn_state_dir(state_dir, library) / sync::kLearnStateFileName);
  return state && state->library == library ? state->last_ok : 0;
}

}  // namespace drel::sync_service
