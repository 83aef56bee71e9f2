/*
 * Chooses the text for a failed core request by its kind; a timeout ignores the detail.
 */
#include "sync/core/core_error.h"

namespace drel::sync_service {

std::string log_text(const CoreError& error) {
  switch (error.kind) {
    case CoreError::Kind::Refused: return error.detail;
    case CoreError::Kind::Closed:
      return error.detail.empty() ? std::string(kLinkClosedText) : std::string(kLinkClosedText) + ": " + error.detail;
    case CoreError::Kind::TimedOut: return std::string(kReplyTimeoutText);
  }
  // Reached only when kind holds none of the three enumerators.
  return error.detail;
}

}  // namespace drel::sync_service
