#pragma once
// "meta.json", the one plain object of a library: it says that a library exists, which sync
// key it belongs to (the key check) and which format levels a client must speak to read it
// and to change it. This version speaks level 2; 3 or more was set by a newer version.
#include <cstdint>
#include <string>
#include <string_view>

#include "drel-sync/errors/crypto_error.h"

namespace drel::sync {

inline constexpr std::uint32_t kStoreFormat = 2;
inline constexpr std::uint32_t kOwnFormatLevel = 2;
inline constexpr std::uint32_t kFirstNewerLevel = 3;

struct Meta {
  std::uint32_t format = kStoreFormat;
  std::string check;
  std::uint32_t read_level = 1;
  std::uint32_t write_level = 1;
  bool operator==(const Meta&) const = default;
};

// Pretty-printed with two-space indentation and no final line feed; levels left out at 1.
std::string meta_to_json(const Meta& meta);
// UnsupportedFormat for anything that is not a header of format 2 (unknown members ignored,
// duplicated members refused, missing levels read as 1).
CryptoResult<Meta> meta_from_json(std::string_view text);

}  // namespace drel::sync
