#pragma once
// Frames that stop the work in hand before the main thread reads them. The main thread runs one
// command at a time and reads frames only between them, so a command talking to a slow or
// endless store (test_connection) would hold off turning sync off, clear_config and shutdown.
// The frame reader raises the shared cancel flag as such a frame arrives; the main thread lowers
// it only once it has handled every frame that raised it (and no round it stopped is still out).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "drel-sync-ipc/messages.h"

namespace drel::sync_service {

class FrameStops {
 public:
  // Frame reader: a stopping frame arrived.
  void raise(std::atomic<bool>& flag);
  // Main thread: one frame that raised the flag has been handled.
  void handled();
  // Main thread: lowers the flag unless a frame that raised it still waits.
  void lower(std::atomic<bool>& flag);

 private:
  std::mutex mutex_;
  std::uint64_t waiting_ = 0;
};

// The frame reader's side: which frames stop work, and the flag they raise.
class StopWatch {
 public:
  StopWatch(std::shared_ptr<std::atomic<bool>> flag, std::shared_ptr<FrameStops> stops, bool sync_enabled)
      : flag_(std::move(flag)), stops_(std::move(stops)), sync_enabled_(sync_enabled) {}

  // Raises the flag for shutdown, clear_config, or settings that turn sync off; true when it did.
  bool look_at(const ipc::ToSync& message);

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
  std::shared_ptr<FrameStops> stops_;
  bool sync_enabled_;  // as the last settings the core sent say
};

}  // namespace drel::sync_service
