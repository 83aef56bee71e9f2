#include "drel-sync/engine/batch_reach.h"

#include <algorithm>

namespace drel::sync {

std::map<std::string, bool> batch_reach(const std::vector<BatchStep>& batch, const FolderNow& now) {
  // Only a file that holds one of the very contents is a sign: no file at all may as well be
  // the user's own deletion, and taking a step for done that was not would claim a history
  // the file lacks.
  enum class Seen { Done, NotDone, Neither };
  std::vector<const BatchStep*> ordered;
  std::vector<Seen> seen;
  std::map<std::string, bool> reach;
  for (const BatchStep& step : batch) {
    if (step.kind == BatchStep::Kind::Kept) {
      reach[step.key] = true;
      continue;
    }
    ordered.push_back(&step);
    auto holds = now(step.key);
    Seen sign = Seen::Neither;
    if (holds && *holds && step.before != step.after) {
      if (**holds == step.after) sign = Seen::Done;
      if (**holds == step.before) sign = Seen::NotDone;
    }
    seen.push_back(sign);
  }
  // A step ran when it or a later one shows done; it did not when it or an earlier one shows
  // not done.
  std::vector<bool> done_from(ordered.size() + 1, false);
  for (std::size_t i = ordered.size(); i-- > 0;) done_from[i] = done_from[i + 1] || seen[i] == Seen::Done;
  std::vector<bool> not_done_to(ordered.size(), false);
  for (std::size_t i = 0; i < ordered.size(); ++i)
    not_done_to[i] = (i > 0 && not_done_to[i - 1]) || seen[i] == Seen::NotDone;
  // Both at once (an old content put back, or the folder not taking the batch in order) make
  // every sign doubtful.
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    if (done_from[i] && not_done_to[i]) return reach;
  }
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    if (done_from[i] || not_done_to[i]) reach[ordered[i]->key] = done_from[i];
  }
  return reach;
}

}  // namespace drel::sync
