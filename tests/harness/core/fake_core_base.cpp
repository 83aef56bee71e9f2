/*
 * Carries JSON frames both ways over two descriptors. A reader thread takes in each frame, stores
 * it in the full history, and either answers it from the script or queues it for next_frame,
 * waking the waiters. Sending has its own mutex, because replies from the reader thread and
 * messages from the test share the input. A derived class calls open_link once its program runs,
 * and must join the reader before destroying anything a responder uses.
 */
#include "core/fake_core_base.h"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <variant>

#include "drel-frames/byte_source.h"
#include "drel-frames/frames.h"
#include "drel-platform/file_system.h"

namespace drel::test {

FakeCoreBase::FakeCoreBase(std::size_t max_body) : max_body_(max_body) {}

FakeCoreBase::~FakeCoreBase() {
  // Closing the input first lets a program that stops at end of input finish, which ends its
  // output and lets the join return. The output is closed last because the reader is still using
  // it until then.
  close_input();
  join_reader();
  if (output_ >= 0) ::close(output_);
}

void FakeCoreBase::open_link(int input, int output) {
  input_ = input;
  output_ = output;
  reader_ = std::thread([this] { read_frames(); });
}

void FakeCoreBase::join_reader() {
  if (reader_.joinable()) reader_.join();
}

bool FakeCoreBase::send_raw(std::string_view bytes) {
  // Held for the whole write, so two frames cannot interleave and close_input cannot close the
  // descriptor midway.
  std::lock_guard lock(write_mutex_);
  if (input_ < 0) return false;
  return platform::write_all(input_, utils::as_bytes(bytes)).has_value();
}

void FakeCoreBase::send(const Json& message) {
  auto bytes = frames::frame_bytes(utils::json::dump_compact(message), max_body_);
  if (!bytes) throw std::runtime_error("a frame over the link's limit");
  send_raw(*bytes);  // a program that has gone simply reads nothing
}

void FakeCoreBase::close_input() {
  std::lock_guard lock(write_mutex_);
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

void FakeCoreBase::read_frames() {
  // A broken output reads as its end: the program has gone.
  frames::FdSource source(output_, frames::BrokenInput::Ends);
  while (true) {
    auto read = frames::read_frame(source, max_body_);
    auto* body = std::get_if<std::string>(&read);
    if (body == nullptr) break;
    auto parsed = utils::json::parse_strict(*body);
    Json frame = parsed ? std::move(*parsed) : Json{{"type", "unparsable"}, {"error", parsed.error().text()}};

    std::optional<Json> reply;
    {
      std::lock_guard lock(mutex_);
      all_frames_.push_back(frame);
      if (frame.is_object() && frame.value("type", "") == "request") {
        requests_.push_back(frame);
        auto responder = responders_.find(frame.value("method", ""));
        if (responder != responders_.end()) {
          // Runs on the reader thread with mutex_ held: a responder that calls frames(),
          // requests() or answer() on this object would deadlock.
          reply = responder->second(frame.contains("params") ? frame["params"] : Json());
        }
      }
      // A request without a responder, or whose responder gives none, is queued like other frames,
      // so a test can answer it by hand.
      if (!reply) unread_.push_back(frame);
    }
    changed_.notify_all();
    if (reply) {
      Json message = *reply;
      message["type"] = "reply";
      message["id"] = frame["id"];
      // Sent after mutex_ is released, so a write blocked on a full pipe does not hold up the
      // waiting tests.
      send(message);
    }
  }
  changed_.notify_all();
}

std::optional<Json> FakeCoreBase::next_frame(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return !unread_.empty(); })) return std::nullopt;
  Json frame = std::move(unread_.front());
  unread_.pop_front();
  return frame;
}

std::optional<Json> FakeCoreBase::next_of_type(std::string_view type, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto frame = next_frame(std::max(remaining, 0ms));
    if (!frame) return std::nullopt;
    if (frame->is_object() && frame->value("type", "") == type) return frame;
  }
}

std::optional<Json> FakeCoreBase::wait_frame(const std::function<bool(const Json&)>& accepts,
                                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Frames already refused are not offered again. `accepts` runs under mutex_, and unread_ is left
  // alone, so next_frame still returns the frame found here.
  std::size_t checked = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    for (; checked < all_frames_.size(); ++checked)
      if (accepts(all_frames_[checked])) return all_frames_[checked];
    // Gives up only if the timeout brought no new frame; otherwise the loop checks the late
    // arrivals first.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && checked == all_frames_.size())
      return std::nullopt;
  }
}

std::vector<Json> FakeCoreBase::frames() const {
  std::lock_guard lock(mutex_);
  return all_frames_;
}

void FakeCoreBase::answer(std::string method, Responder responder) {
  std::lock_guard lock(mutex_);
  responders_[std::move(method)] = std::move(responder);
}

std::vector<Json> FakeCoreBase::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace drel::test
