#pragma once
// The commands' side of the learning-data state of a library: created when a key or an
// identity changes, re-read afterwards, removed when a key change is rolled back.
//
// This build keeps no learning-data state yet, so creating one succeeds without writing
// anything and there is nothing to remove; the commands already call these at the points
// where the state belongs.
#include <expected>
#include <string>
#include <variant>

namespace drel::sync_service {

struct Runner;

struct LearnStartFresh {};
struct LearnStartResetByMe {};
struct LearnStartRejoin {};
struct LearnStartClaim {
  std::string dev;
  bool old_counted = false;
};
using LearnStart = std::variant<LearnStartFresh, LearnStartResetByMe, LearnStartRejoin, LearnStartClaim>;

// Needs a loadable sync key (its text is the error otherwise); does nothing without a
// key-check token; failures read "初始化学习数据状态失败: {}".
std::expected<void, std::string> init_learn_state(Runner& runner, const LearnStart& start);

// Re-reads the last learning-data success of this library and resets the learning retry.
void reload_learn_state(Runner& runner);

// Removes the learning-data state of the current library and key, if any.
void delete_learn_states(Runner& runner);

}  // namespace drel::sync_service
