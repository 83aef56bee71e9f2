#pragma once
// An unbounded queue with many senders and one receiver. A send never blocks; it fails once
// the receiver is gone, so background threads can tell that nobody listens any more. The
// receiver waits with a deadline and learns when every sender has gone.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace drel::utils {

namespace channel_detail {

template <class T>
struct Shared {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace channel_detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) { attach(); }
  Sender(const Sender& other) : shared_(other.shared_) { attach(); }
  Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { detach(); }

  // False when the receiver is gone; the value is dropped then.
  bool send(T value) const { return send_or_keep(value); }

  // Moves `value` into the channel, or leaves it with the caller when the receiver is gone
  // (false): a value holding a secret is then still the caller's to wipe.
  bool send_or_keep(T& value) const {
    if (!shared_) return false;
    {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->receiver_alive) return false;
      shared_->queue.push_back(std::move(value));
    }
    shared_->ready.notify_one();
    return true;
  }

  explicit operator bool() const { return shared_ != nullptr; }

 private:
  void attach() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  void detach() {
    if (!shared_) return;
    bool last = false;
    {
      std::lock_guard lock(shared_->mutex);
      last = --shared_->senders == 0;
    }
    if (last) shared_->ready.notify_all();
    shared_.reset();
  }

  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

struct RecvTimeout {};
struct RecvDisconnected {};

template <class T>
class Receiver {
 public:
  using Outcome = std::variant<T, RecvTimeout, RecvDisconnected>;

  explicit Receiver(std::shared_ptr<channel_detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver() {
    if (!shared_) return;
    std::deque<T> dropped;
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_alive = false;
    dropped.swap(shared_->queue);
  }

  // The next value, waiting until `deadline` at most. Values queued before the last sender
  // went are still delivered; only then does the receiver see the disconnect.
  template <class Clock, class Duration>
  Outcome recv_until(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(shared_->mutex);
    while (shared_->queue.empty()) {
      if (shared_->senders == 0) return RecvDisconnected{};
      if (shared_->ready.wait_until(lock, deadline) == std::cv_status::timeout && shared_->queue.empty()) {
        return shared_->senders == 0 ? Outcome{RecvDisconnected{}} : Outcome{RecvTimeout{}};
      }
    }
    T value = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    return value;
  }

  template <class Rep, class Period>
  Outcome recv_for(std::chrono::duration<Rep, Period> wait) {
    return recv_until(std::chrono::steady_clock::now() + wait);
  }

  // Takes no more values and hands back those still queued, for a caller that must wipe
  // them; a sender then keeps its value (send_or_keep gives false).
  std::deque<T> close() {
    std::deque<T> left;
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_alive = false;
    left.swap(shared_->queue);
    return left;
  }

  // A value already queued, without waiting.
  std::optional<T> try_recv() {
    std::lock_guard lock(shared_->mutex);
    if (shared_->queue.empty()) return std::nullopt;
    T value = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    return value;
  }

 private:
  std::shared_ptr<channel_detail::Shared<T>> shared_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto shared = std::make_shared<channel_detail::Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace drel::utils
