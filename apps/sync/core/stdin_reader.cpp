/*
 * Replies go straight to the link by id, so a request can be answered while earlier events still
 * sit in the queue. Everything else is queued as FromCore.
 */
#include "sync/core/stdin_reader.h"

#include "drel-utils/log.h"

namespace drel::sync_service {
namespace {

constexpr std::string_view kReadFailedText = "读取 core 的帧失败: ";

}  // namespace

CoreLink::ReplyOutcome reply_outcome(ipc::ReplyMsg& reply) {
  if (reply.error) return std::unexpected(std::move(*reply.error));
  return reply.result ? std::move(*reply.result) : utils::json::Value(nullptr);
}

void read_core_frames(FdReader& reader, const EventSender& events, StdioCoreLink& link, StopWatch* stops) {
  while (true) {
    DecodedFrame frame = read_frame(reader);
    if (std::holds_alternative<FrameEnd>(frame)) break;
    if (auto* error = std::get_if<FrameError>(&frame)) {
      utils::log_sync(std::string(kReadFailedText) + error->text);
      break;
    }
    auto& message = std::get<ipc::ToSync>(frame);
    if (auto* reply = std::get_if<ipc::ReplyMsg>(&message.body)) {
      link.deliver_reply(reply->id, reply_outcome(*reply));
      continue;
    }
    // Must come before the send, which moves the message away. The flag is up before the event is
    // queued, so running work can stop without waiting for the main loop.
    const bool raised = stops != nullptr && stops->look_at(message);
    if (!events.send(FromCore{std::move(message), raised})) break;
  }
  link.fail_pending();
  events.send(CoreClosed{});
}

}  // namespace drel::sync_service
