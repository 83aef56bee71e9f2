// A stand-in service for testing the fake core itself: after the hello it runs the real
// frame reader and core link, and for each "command" asks the core args.method with
// args.params (replies awaited 2 s) and answers the command with what came back.
#include <csignal>
#include <memory>
#include <thread>

#include "sync/core/core_frames.h"
#include "sync/core/stdin_reader.h"
#include "sync/core/stdio_core_link.h"

using namespace drel;
using namespace drel::sync_service;

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  auto reader = std::make_shared<FdReader>(0);
  if (!std::holds_alternative<ipc::ToSync>(read_frame(*reader))) return 2;
  auto link = std::make_shared<StdioCoreLink>(1, std::chrono::seconds(2));
  auto [tx, rx] = utils::make_channel<RunnerEvent>();
  std::thread([reader, events = tx, link] { read_core_frames(*reader, events, *link); }).detach();
  while (true) {
    auto got = rx.recv_for(std::chrono::seconds(60));
    auto* event = std::get_if<RunnerEvent>(&got);
    if (event == nullptr || !std::holds_alternative<FromCore>(*event)) break;
    const auto* command = std::get<FromCore>(*event).message.get<ipc::CommandMsg>();
    if (command == nullptr) break;
    const auto& args = command->args;
    auto outcome = link->core_request(args.value("method", ""), args.contains("params") ? args["params"] : nullptr);
    ipc::CommandReplyMsg reply{command->id, std::nullopt, std::nullopt};
    if (outcome) {
      reply.result = *outcome;
    } else {
      reply.error = log_text(outcome.error());
    }
    link->core_send(ipc::FromSync{reply});
  }
  std::_Exit(0);
}
