/*
 * Counts stopping frames that still wait, so the cancel flag stays up until the last one is
 * handled.
 */
#include "sync/core/frame_stops.h"

namespace drel::sync_service {

void FrameStops::raise(std::atomic<bool>& flag) {
  std::lock_guard lock(mutex_);
  ++waiting_;
  flag.store(true, std::memory_order_release);
}

void FrameStops::handled() {
  std::lock_guard lock(mutex_);
  // The counter is unsigned, so going below zero would wrap and keep the flag up for good.
  if (waiting_ > 0) --waiting_;
}

void FrameStops::lower(std::atomic<bool>& flag) {
  std::lock_guard lock(mutex_);
  // Shares the lock with raise(), so a frame arriving between the check and the store cannot lose
  // its flag.
  if (waiting_ == 0) flag.store(false, std::memory_order_release);
}

bool StopWatch::look_at(const ipc::ToSync& message) {
  bool stops = message.get<ipc::ShutdownMsg>() != nullptr;
  if (const auto* command = message.get<ipc::CommandMsg>()) stops = command->op == ipc::CommandOp::ClearConfig;
  if (const auto* settings = message.get<ipc::SettingsMsg>()) {
    // Only a change from on to off stops work; repeated settings with sync off do not.
    stops = sync_enabled_ && !settings->settings.enabled;
    sync_enabled_ = settings->settings.enabled;
  }
  if (stops) stops_->raise(*flag_);
  return stops;
}

}  // namespace drel::sync_service
