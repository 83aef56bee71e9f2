#pragma once
// Why a request to the core brought no result. Callers decide by the kind; the text is only
// shown and logged.
#include <string>
#include <string_view>

namespace drel::sync_service {

inline constexpr std::string_view kReplyTimeoutText = "等待核心回应超时";
inline constexpr std::string_view kLinkClosedText = "与核心的连接已断开";

struct CoreError {
  enum class Kind {
    Refused,   // the core answered with an error of its own
    Closed,    // the frame could not be written, or the core's input ended
    TimedOut,  // no reply in time: the request may still have taken effect
  };

  // A refusal carrying the core's own text (what a test double's core answers too).
  CoreError(std::string refusal) : kind(Kind::Refused), detail(std::move(refusal)) {}  // NOLINT
  static CoreError closed(std::string why = {}) { return {Kind::Closed, std::move(why)}; }
  static CoreError timed_out() { return {Kind::TimedOut, {}}; }

  // Requests that undo themselves must treat the request as done.
  bool may_have_taken_effect() const { return kind == Kind::TimedOut; }

  Kind kind;
  std::string detail;  // the core's text, or why the frame could not be written

 private:
  CoreError(Kind k, std::string d) : kind(k), detail(std::move(d)) {}
};

// The text for the log and the user: the core's text, "与核心的连接已断开" (with the write
// failure after ": " when there is one) or "等待核心回应超时".
std::string log_text(const CoreError& error);

}  // namespace drel::sync_service
