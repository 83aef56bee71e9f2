#pragma once
// What the learning data asks of the input method's core: edit sessions on the table files
// and the replacement of the typing-statistics months. The service implements it over its
// link to the core; tests stand in for the core with a scripted one.
#include <expected>
#include <string>
#include <string_view>

#include "drel-utils/json.h"

namespace drel::sync {

// Why the core brought no result: the text for the log, and whether the request may have
// taken effect all the same (it went unanswered), so that a begun edit is ended.
struct CoreFailure {
  std::string text;
  bool may_have_taken_effect = false;
};

class LearnCoreRequests {
 public:
  virtual ~LearnCoreRequests() = default;
  // The core's "result", or why there is none.
  virtual std::expected<utils::json::Value, CoreFailure> request(std::string_view method,
                                                                 utils::json::Value params) = 0;
};

}  // namespace drel::sync
