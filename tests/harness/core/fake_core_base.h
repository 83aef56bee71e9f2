#pragma once
// What a fake core does on the frame link with either program: writes whole frames to the
// program's input, reads the program's frames on a thread of its own and keeps them in order,
// and answers the program's requests from a script, recording each. Starting the program and
// collecting its log are each fake core's own; a derived fake core opens the link on the
// program's pipes and closes it before its own members go.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "drel-utils/json.h"

namespace drel::test {

using Json = utils::json::Value;
using namespace std::chrono_literals;

class FakeCoreBase {
 public:
  // A reply to a request: {"result": ...} or {"error": "..."} (merged with "type" and "id");
  // none leaves the request unanswered.
  using Responder = std::function<std::optional<Json>(const Json& params)>;

  FakeCoreBase(const FakeCoreBase&) = delete;
  FakeCoreBase& operator=(const FakeCoreBase&) = delete;

  // ---- to the program ----
  void send(const Json& message);
  // Anything, framed or not; false when the program's input is closed or gone.
  bool send_raw(std::string_view bytes);
  void close_input();

  // ---- from the program ----
  // The next frame other than an answered request, in order.
  std::optional<Json> next_frame(std::chrono::milliseconds timeout = 10s);
  // The next frame of this "type"; frames of other types before it are passed over.
  std::optional<Json> next_of_type(std::string_view type, std::chrono::milliseconds timeout = 10s);
  // The first frame `accepts` takes among every frame received so far and those still to
  // come, read or not.
  std::optional<Json> wait_frame(const std::function<bool(const Json&)>& accepts,
                                 std::chrono::milliseconds timeout = 10s);
  // Every frame received so far (answered requests included), in order. A body that is not
  // JSON is kept as {"type": "unparsable", "error": ...}.
  std::vector<Json> frames() const;

  void answer(std::string method, Responder responder);
  std::vector<Json> requests() const;

 protected:
  // Frames over `max_body` bytes are neither written nor read.
  explicit FakeCoreBase(std::size_t max_body);
  ~FakeCoreBase();

  // Takes both descriptors and starts reading the program's frames from `output`.
  void open_link(int input, int output);
  // Returns once the program's output has ended and every frame in it was taken in.
  void join_reader();

 private:
  void read_frames();

  std::size_t max_body_;
  int input_ = -1;
  int output_ = -1;
  std::mutex write_mutex_;
  std::thread reader_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> all_frames_;
  std::deque<Json> unread_;
  std::vector<Json> requests_;
  std::map<std::string, Responder> responders_;
};

}  // namespace drel::test
