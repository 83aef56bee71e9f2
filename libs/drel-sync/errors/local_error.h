#pragma once
// The failure of one operation on the user folder. Its kind says whether the round should
// simply be tried again soon (the core was editing a file, or changed one after the scan) or
// was stopped on purpose; the text is a finished sentence for the user either way.
#include <expected>
#include <string>

namespace drel::sync {

struct LocalError {
  enum class Kind {
    Failed,      // an ordinary failure: the round counts it and backs off
    RetryLater,  // the folder was busy or moved under the round: a retry soon is likely to pass
    Cancelled,   // the round's cancel flag stopped the writes: nothing failed
  };

  Kind kind = Kind::Failed;
  std::string text;

  LocalError() = default;
  // A plain text is an ordinary failure, so the many reading and writing paths stay short.
  LocalError(std::string t) : text(std::move(t)) {}  // NOLINT(google-explicit-constructor)

  static LocalError failed(std::string t) { return LocalError(std::move(t)); }
  static LocalError retry_later(std::string t) {
    LocalError e(std::move(t));
    e.kind = Kind::RetryLater;
    return e;
  }
  static LocalError cancelled(std::string t) {
    LocalError e(std::move(t));
    e.kind = Kind::Cancelled;
    return e;
  }

  bool operator==(const LocalError&) const = default;
};

template <class T>
using LocalResult = std::expected<T, LocalError>;

}  // namespace drel::sync
