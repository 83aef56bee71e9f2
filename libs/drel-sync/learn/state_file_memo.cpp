#include "drel-sync/learn/state_file_memo.h"

#include <utility>

#include "drel-sync/learn/learn_state_file.h"

namespace drel::sync {

bool StateFileMemo::current(const LearnContext& context, FolderLooks& looks) {
  prints_trusted_ = false;
  if (!state_save_ || state_save_->saves != learn_state_saves()) return false;
  const FileSight now = state_file_sight(learn_state_file(context.state_dir, context.library), StateLook::Fresh, looks);
  if (!now.known || !state_save_->file.known || !now.stamp || now.stamp != state_save_->file.stamp) return false;
  prints_trusted_ =
      prints_of_ && prints_of_->saves == learn_state_saves_of(prints_of_->file) && prints_of_->sight.stamp == now.stamp;
  // The file is as the caller's state was saved: the sight just taken shows that state.
  state_seen_->vouched = true;
  state_seen_->loads = learn_state_loads();
  return true;
}

void StateFileMemo::saved(const LearnContext& context, FolderLooks& looks) {
  PrintsOf now = state_file_now(context, looks);
  state_save_ = StateSave{learn_state_saves(), now.sight};
  note_prints_for(std::move(now));
}

StateFileMemo::PrintsOf StateFileMemo::state_file_now(const LearnContext& context, FolderLooks& looks) {
  PrintsOf now;
  const std::filesystem::path& file = learn_state_file(context.state_dir, context.library);
  now.file = file.native();
  now.saves = learn_state_saves_of(now.file);
  now.sight = state_file_sight(file, StateLook::Written, looks);
  return now;
}

FileSight StateFileMemo::state_file_sight(const std::filesystem::path& file, StateLook how, FolderLooks& looks) {
  const std::uint64_t saves = learn_state_saves_of(file.native());
  if (how != StateLook::Fresh && state_seen_ && state_seen_->file == file.native()) {
    // Right after `current`, the sight that call took: the caller has not read the file since.
    if (state_seen_->saves == saves && how == StateLook::Last) return state_seen_->sight;
    // The state noted again with no save or load since the sight that showed it.
    if (state_seen_->saves == saves && state_seen_->vouched && state_seen_->loads == learn_state_loads()) {
      return state_seen_->sight;
    }
    // Saved since: the caller's state is what that save wrote, and the save took the stamp it left.
    if (state_seen_->saves != saves) {
      if (auto written = learn_state_stamp_written(file.native())) {
        FileSight sight;
        sight.at_ns = looks.wall_now_ns();
        sight.stamp = *written;
        state_seen_ = StateSeen{file.native(), saves, sight, true, learn_state_loads()};
        return sight;
      }
    }
  }
  // A note of the caller's state vouches for what it sees; a fresh look only once `current`
  // has found the file as saved.
  const FileSight sight = looks.look(file);
  state_seen_ = StateSeen{file.native(), saves, sight, how == StateLook::Written, learn_state_loads()};
  return sight;
}

FileSight StateFileMemo::seen(const LearnContext& context, FolderLooks& looks) {
  return state_file_sight(learn_state_file(context.state_dir, context.library), StateLook::Last, looks);
}

void StateFileMemo::note_prints_for(PrintsOf now) {
  prints_trusted_ = now.sight.known && now.sight.stamp.has_value();
  // Texts hashed under another save or file may differ from the state's now.
  if (!prints_trusted_ || !prints_of_ || prints_of_->file != now.file || prints_of_->saves != now.saves ||
      prints_of_->sight.stamp != now.sight.stamp) {
    state_prints_.clear();
  }
  prints_of_ = std::move(now);
}

void StateFileMemo::texts_kept(const LearnContext& context, FolderLooks& looks) {
  if (!prints_trusted_ || !prints_of_) return;
  PrintsOf now = state_file_now(context, looks);
  // Exactly one save of the file came since the prints' own: the rewrite the caller speaks of.
  if (now.file != prints_of_->file || prints_of_->saves + 1 != now.saves || !now.sight.known || !now.sight.stamp) {
    prints_trusted_ = false;
    return;
  }
  prints_of_ = std::move(now);
}

TextPrint StateFileMemo::text_print(const std::string& group, StateText which, const std::string& text) {
  const bool trusted = prints_trusted_ && prints_of_ && prints_of_->saves == learn_state_saves_of(prints_of_->file);
  if (!trusted) return drel::sync::text_print(text);
  std::optional<TextPrint>& kept = state_prints_[group][static_cast<std::size_t>(which)];
  // A text of another length is not the one printed, whatever the caller's notes say.
  if (!kept || kept->size != text.size()) kept = drel::sync::text_print(text);
  return *kept;
}

void StateFileMemo::forget() {
  state_save_.reset();
  state_prints_.clear();
  prints_of_.reset();
  prints_trusted_ = false;
}

}  // namespace drel::sync
