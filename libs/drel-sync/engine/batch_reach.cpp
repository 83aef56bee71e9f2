#include "drel-sync/engine/batch_reach.h"

#include <algorithm>
#include <set>

namespace drel::sync {
namespace {

enum class Seen { Done, NotDone, Neither };

// A step's sign, and whether a Done one also shows the steps before it: only when its bytes
// are none the user could have made without the batch.
struct Sign {
  Seen seen = Seen::Neither;
  bool shows_earlier = false;
};

// Contents the folder's user had at hand before the batch: an empty file, and what the
// batch was to replace.
std::set<ContentHash> replaced_contents(const std::vector<BatchStep>& batch) {
  std::set<ContentHash> contents{ContentHash::of(utils::ByteView{})};
  for (const BatchStep& step : batch) {
    if (step.before) contents.insert(*step.before);
  }
  return contents;
}

}  // namespace

std::map<std::string, bool> batch_reach(const std::vector<BatchStep>& batch, const FolderNow& now,
                                        const FolderHad& had) {
  // Only a file that holds one of the very contents is a sign: no file at all may as well be
  // the user's own deletion, and taking a step for done that was not would claim a history
  // the file lacks (and publish the deletion of a file the folder never held).
  const std::set<ContentHash> at_hand = replaced_contents(batch);
  auto users_own = [&](const ContentHash& content) { return at_hand.contains(content) || (had && had(content)); };
  std::vector<const BatchStep*> ordered;
  std::vector<Sign> signs;
  std::map<std::string, bool> reach;
  for (const BatchStep& step : batch) {
    if (step.kind == BatchStep::Kind::Kept) {
      reach[step.key] = true;
      continue;
    }
    ordered.push_back(&step);
    auto holds = now(step.key);
    Sign sign;
    if (holds && *holds && step.before != step.after) {
      if (**holds == step.after) sign = {Seen::Done, !users_own(**holds)};
      if (**holds == step.before) sign = {Seen::NotDone, false};
    }
    signs.push_back(sign);
  }
  // A step ran when it shows done, or a later one does with bytes only the batch could have
  // put there; it did not when it or an earlier one shows not done.
  std::vector<bool> done_from(ordered.size() + 1, false);
  std::vector<bool> shown_after(ordered.size() + 1, false);
  for (std::size_t i = ordered.size(); i-- > 0;) {
    shown_after[i] = shown_after[i + 1] || (signs[i].seen == Seen::Done && signs[i].shows_earlier);
    done_from[i] = shown_after[i + 1] || signs[i].seen == Seen::Done;
  }
  std::vector<bool> not_done_to(ordered.size(), false);
  for (std::size_t i = 0; i < ordered.size(); ++i)
    not_done_to[i] = (i > 0 && not_done_to[i - 1]) || signs[i].seen == Seen::NotDone;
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
