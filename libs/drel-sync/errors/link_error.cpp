/*
 * Maps a link error to fixed text through two switches of the same shape, one giving the user's
 * sentence and one the code.
 */
#include "drel-sync/errors/link_error.h"

#include "drel-sync/errors/texts.h"

namespace drel::sync {

std::string user_text(LinkError error) {
  using namespace error_text;
  switch (error) {
    case LinkError::NeedPassphrase: return std::string(kLinkNeedPassphrase);
    case LinkError::BadPassphrase: return std::string(kLinkBadPassphrase);
    case LinkError::TooNew: return std::string(kLinkTooNew);
    // Broken drops to the return after the switch, which also answers a value outside the enum, so
    // both functions have a text for any input.
    case LinkError::Broken: break;
  }
  return std::string(kLinkBroken);
}

std::string link_error_code(LinkError error) {
  using namespace error_text;
  switch (error) {
    case LinkError::NeedPassphrase: return std::string(kLinkNeedPassphraseCode);
    case LinkError::BadPassphrase: return std::string(kLinkBadPassphraseCode);
    case LinkError::TooNew: return std::string(kLinkTooNewCode);
    case LinkError::Broken: break;
  }
  return std::string(kLinkBrokenCode);
}

}  // namespace drel::sync
