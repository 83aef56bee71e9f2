#include "drel-sync/net/storage_backend.h"

#include "drel-sync/net/texts.h"

namespace drel::sync {

StorageResult<bool> StorageBackend::get_into(std::string_view key, const ByteSink& sink) {
  auto got = get(key);
  if (!got) return std::unexpected(std::move(got.error()));
  if (!*got) return false;
  sink(**got);
  return true;
}

StorageResult<void> write_read_delete_probe(StorageBackend& backend) {
  if (auto put = backend.put(kProbeKey, utils::as_bytes("ok")); !put) return put;
  auto back = backend.get(kProbeKey);
  if (!back) return std::unexpected(back.error());
  // A mismatch leaves the probe object in place, so the user can look at what came back.
  if (!*back || utils::as_text(**back) != "ok")
    return std::unexpected(StorageError::fatal(std::string(net_text::kProbeReadBackDiffers)));
  return backend.remove(kProbeKey);
}

}  // namespace drel::sync
