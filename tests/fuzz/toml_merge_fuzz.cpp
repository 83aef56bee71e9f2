// The three-way merge of TOML files, key by key. The input holds base, ours and
// theirs split at NUL bytes; with only two parts there is no base.
#include "merge_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return drel::fuzz::fuzz_three_way_merge("user/file.toml", data, size);
}
