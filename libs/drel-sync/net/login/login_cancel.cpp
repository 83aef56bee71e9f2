#include "drel-sync/net/login/login_cancel.h"

namespace drel::sync {

void LoginCancel::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  wake_.notify_all();
}

bool LoginCancel::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool LoginCancel::wait_for(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  return wake_.wait_for(lock, duration, [this] { return cancelled_; });
}

}  // namespace drel::sync
