// The three-way merge of TOML files, key by key. The input holds base, ours and
// theirs split at NUL bytes; with only two parts there is no base.
#include "drel-sync/merge/three_way.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = drel::fuzz::split_parts(drel::fuzz::as_text(data, size), 3);
  if (parts.size() < 2) return 0;
  std::optional<drel::utils::ByteView> base;
  if (parts.size() == 3) base = drel::utils::as_bytes(parts[0]);
  auto ours = drel::utils::as_bytes(parts[parts.size() - 2]);
  auto theirs = drel::utils::as_bytes(parts.back());
  auto merged = drel::sync::merge_three_way("user/file.toml", base, ours, theirs);
  // Merging a version with itself changes nothing.
  if (merged) {
    auto same = drel::sync::merge_three_way("user/file.toml", ours, ours, ours);
    DREL_FUZZ_CHECK(same && same->conflicts.empty());
  }
  return 0;
}
