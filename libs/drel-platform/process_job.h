#pragma once
// A set of processes that the system ends when the last holder of the set goes away, however
// the owning process ends. Here the guarantee is already given per child at launch (its
// parent-death signal), so joining the set cannot fail and costs nothing.
#include <expected>
#include <memory>
#include <string>

#include "drel-platform/process.h"

namespace drel::platform {

class ProcessJob {
 public:
  virtual ~ProcessJob() = default;
  virtual std::expected<void, std::string> assign(const ChildProcess& child) = 0;
};

using JobHandle = std::shared_ptr<ProcessJob>;

std::expected<JobHandle, std::string> create_process_job();

}  // namespace drel::platform
