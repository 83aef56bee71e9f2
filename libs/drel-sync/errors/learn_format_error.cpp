/*
 * Gives each LearnFormatError kind its log text; Format leaves the switch by `break` and reaches
 * the last return, the one that appends the message.
 */
#include "drel-sync/errors/learn_format_error.h"

#include "drel-sync/errors/texts.h"

namespace drel::sync {

std::string log_text(const LearnFormatError& error) {
  using namespace error_text;
  switch (error.kind) {
    case LearnFormatError::Kind::Newer: return std::string(kNewerContribution);
    case LearnFormatError::Kind::Inflate: return std::string(kInflateFailed);
    case LearnFormatError::Kind::Format: break;
  }
  return std::string(kContributionFormatPrefix) + error.message;
}

}  // namespace drel::sync
