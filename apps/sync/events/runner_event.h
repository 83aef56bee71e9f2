#pragma once
// The one message type of the runner's event channel: everything other threads tell the
// main loop. Results of background work travel behind shared pointers so this header does
// not need their full records (they belong to the round driver, the usage task, the login
// flows and the change scan).
#include <memory>
#include <string>
#include <variant>

#include "drel-sync-ipc/messages.h"
#include "drel-utils/channel.h"

namespace drel::sync_service {

struct RoundResult;
struct UsageOutcome;
struct LoginOutcome;
struct ChangeScanResult;

// A frame from the core other than a reply: hello, settings, command or shutdown.
struct FromCore {
  ipc::ToSync message;
  // The reader raised the cancel flag for it; the main thread lowers it once this is handled.
  bool raised_stop = false;
};
// One user-folder path, relative and "/"-separated, reported by the watcher.
struct UserDirChanged {
  std::string path;
};
// The frame reader has ended; every waiting request was failed first.
struct CoreClosed {};
struct RoundDone {
  std::shared_ptr<RoundResult> result;
};
struct UsageDone {
  std::shared_ptr<UsageOutcome> outcome;
};
struct LoginDone {
  std::shared_ptr<LoginOutcome> outcome;
};
struct ScanDone {
  std::shared_ptr<ChangeScanResult> result;
};
// The watcher lost events (its queue overflowed): the whole folder must be looked at again.
struct UserDirRescan {};

using RunnerEvent =
    std::variant<FromCore, UserDirChanged, CoreClosed, RoundDone, UsageDone, LoginDone, ScanDone, UserDirRescan>;
using EventSender = utils::Sender<RunnerEvent>;
using EventReceiver = utils::Receiver<RunnerEvent>;

}  // namespace drel::sync_service
