#pragma once
// What the learning data asks of the input method's core: edit sessions on the table files
// and the replacement of the typing-statistics months. The service implements it over its
// link to the core; tests stand in for the core with a scripted one.
#include <expected>
#include <string>
#include <string_view>

#include "drel-utils/json.h"

namespace drel::sync {

class LearnCoreRequests {
 public:
  virtual ~LearnCoreRequests() = default;
  // The core's "result", or the failure text of the reply, the link or its 30 s time-out
  // (exactly "等待核心回应超时").
  virtual std::expected<utils::json::Value, std::string> request(std::string_view method,
                                                                 utils::json::Value params) = 0;
};

}  // namespace drel::sync
