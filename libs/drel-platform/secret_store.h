#pragma once
// The seam behind which the sync service keeps its protected secrets: one byte string,
// stored so that only this user on this machine can read it back. The service's runner
// talks to this interface only; the file-backed store is the real one, the memory store
// stands in for it in tests.
#include <expected>
#include <optional>
#include <string>

#include "drel-platform/secret_buffer.h"
#include "drel-utils/bytes.h"

namespace drel::platform {

// What happens to a stored blob that a replace or delete would end.
enum class OldBlob {
  Replace,   // overwritten or removed
  SetAside,  // kept under a free ".bad" name first (the blob could not be read at start)
};

class SecretStore {
 public:
  // Errors are finished messages (the texts of the store or the system's own).
  using LoadResult = std::expected<std::optional<SecretBuffer>, std::string>;
  using Result = std::expected<void, std::string>;

  virtual ~SecretStore() = default;
  // The plain bytes, or none when nothing is stored.
  virtual LoadResult load_secret_bytes() = 0;
  // Stores `plain` protected, replacing what was stored.
  virtual Result save_secret_bytes(utils::ByteView plain, OldBlob old = OldBlob::Replace) = 0;
  // Removes what is stored; nothing stored counts as success.
  virtual Result delete_secret_bytes(OldBlob old = OldBlob::Replace) = 0;
};

}  // namespace drel::platform
