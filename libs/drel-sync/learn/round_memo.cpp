#include "drel-sync/learn/round_memo.h"

#include "drel-sync/learn/memo_binding.h"

namespace drel::sync {

void LearnMemo::begin(const LearnContext& context) {
  looks_.new_step();
  if (is_memo_binding(bound_, context)) return;
  bound_ = memo_binding(context);
  groups_.forget();
  mirrors_.forget();
  edited_.clear();
  texts_.forget();
  state_file_.forget();
  pruned_.forget();
  quiet_round_.forget();
  tables_seen_.forget();
}

void LearnMemo::keep_mirrors_of(const LearnState& state) {
  mirrors_.keep_only(state, edited_);
  texts_.keep_only(edited_);
  edited_.clear();
}

bool LearnMemo::state_current(const LearnContext& context) {
  if (!is_memo_binding(bound_, context)) {
    state_file_.distrust_prints();
    return false;
  }
  return state_file_.current(context, looks_);
}

void LearnMemo::state_saved(const LearnContext& context) {
  begin(context);
  state_file_.saved(context, looks_);
}

void LearnMemo::state_texts_kept(const LearnContext& context) {
  if (is_memo_binding(bound_, context)) state_file_.texts_kept(context, looks_);
}

}  // namespace drel::sync
