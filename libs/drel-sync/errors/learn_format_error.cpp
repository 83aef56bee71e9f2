#include "drel-sync/learn/learn_format_error.h"

#include "drel-sync/learn/texts.h"

namespace drel::sync {

std::string learn_format_error_text(const LearnFormatError& error) {
  switch (error.kind) {
    case LearnFormatError::Kind::Newer: return std::string(learn_text::kNewerContribution);
    case LearnFormatError::Kind::Inflate: return std::string(learn_text::kInflateFailed);
    case LearnFormatError::Kind::Format: break;
  }
  return std::string(learn_text::kFormatPrefix) + error.message;
}

}  // namespace drel::sync
