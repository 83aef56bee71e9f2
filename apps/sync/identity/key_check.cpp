/*
 * Overwrites the token outright, so losing the key or library also clears the old token.
 */
#include "sync/identity/key_check.h"

#include "sync/identity/library_identity.h"

namespace drel::sync_service {

void update_key_check(KeyCheck& check, const ipc::SyncSettings& settings, const Secrets& secrets) {
  check.token = key_check_token(settings, secrets);
}

}  // namespace drel::sync_service
