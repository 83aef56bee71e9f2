#pragma once
// The body both three-way merge targets share: they differ only in the file name, which picks
// the merge (dictionary rows or TOML keys). The input holds base, ours and theirs split at NUL
// bytes; with only two parts there is no base.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "drel-sync/merge/three_way.h"
#include "fuzz_input.h"

namespace drel::fuzz {

inline int fuzz_three_way_merge(std::string_view path, const std::uint8_t* data, std::size_t size) {
  auto parts = split_parts(as_text(data, size), 3);
  if (parts.size() < 2) return 0;
  std::optional<utils::ByteView> base;
  if (parts.size() == 3) base = utils::as_bytes(parts[0]);
  auto ours = utils::as_bytes(parts[parts.size() - 2]);
  auto theirs = utils::as_bytes(parts.back());
  auto merged = sync::merge_three_way(path, base, ours, theirs);
  // Merging a version with itself changes nothing.
  if (merged) {
    auto same = sync::merge_three_way(path, ours, ours, ours);
    DREL_FUZZ_CHECK(same && same->conflicts.empty());
  }
  return 0;
}

}  // namespace drel::fuzz
