/*
 * Hands out a job that keeps no state: assign() ignores the child it is given and reports success.
 */
#include "drel-platform/process_job.h"

namespace drel::platform {
namespace {

class DeathSignalJob final : public ProcessJob {
 public:
  std::expected<void, std::string> assign(const ChildProcess&) override { return {}; }
};

}  // namespace

std::expected<JobHandle, std::string> create_process_job() { return std::make_shared<DeathSignalJob>(); }

}  // namespace drel::platform
