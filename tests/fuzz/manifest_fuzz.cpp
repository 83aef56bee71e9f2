// The store's plain records: device manifests, "meta.json" and learning-lane indexes. The
// first byte picks the reader; manifests and headers must survive a write and a re-read.
#include <algorithm>

#include "drel-sync/ids.h"
#include "drel-sync/lane_index.h"
#include "drel-sync/manifest.h"
#include "drel-sync/remote/meta.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sync = drel::sync;
  if (size == 0) return 0;
  std::string_view text = drel::fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto manifest = sync::manifest_from_text(text);
      // A peer's manifest reads as any other, unless an entry's device is no device id.
      auto peer = sync::manifest_from_text(text, sync::EntryDevice::DeviceId);
      DREL_FUZZ_CHECK(peer.has_value() == (manifest && std::ranges::all_of(manifest->files, [](const auto& item) {
                                             return sync::is_valid_device_id(item.second.device);
                                           })));
      // Read as a peer's fetched manifest, with its own device and generation: what is accepted
      // reads as the text does, its devices the process's own (equal texts, equal pointers).
      auto opened =
          sync::read_opened_manifest(drel::utils::as_bytes(text), peer ? peer->device : "pc-1", peer ? peer->gen : 7);
      if (opened) DREL_FUZZ_CHECK(peer && *opened == *peer);
      if (!manifest) return 0;
      auto again = sync::manifest_from_text(sync::manifest_to_text(*manifest));
      DREL_FUZZ_CHECK(again && *again == *manifest);
      break;
    }
    case 1: {
      auto meta = sync::meta_from_json(text);
      if (!meta) return 0;
      auto again = sync::meta_from_json(sync::meta_to_json(*meta));
      DREL_FUZZ_CHECK(again && *again == *meta);
      break;
    }
    default: {
      auto value = drel::utils::json::parse_strict(text);
      if (value) (void)sync::index_from_json(*value);
      break;
    }
  }
  return 0;
}
