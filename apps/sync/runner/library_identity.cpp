#include "sync/runner/library_identity.h"

#include "sync/runner/runner.h"

namespace drel::sync_service {

// Stand-ins until the storage fingerprints and the key-check token are built: without them no
// library counts as joined and no usage report or update notice is shown.
std::optional<std::string> current_library_id(const Runner&) { return std::nullopt; }
std::optional<std::string> current_key_check_token(const Runner&) { return std::nullopt; }

}  // namespace drel::sync_service
