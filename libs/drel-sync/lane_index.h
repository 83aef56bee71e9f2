#pragma once
// Reading one index generation of a device's learning lane: the sealed list of the lane's
// files and the content hash of each.
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "drel-sync/crypto/secret_key.h"
#include "drel-utils/bytes.h"
#include "drel-utils/json.h"

namespace drel::sync {

struct Index {
  std::uint64_t gen = 0;                       // equals the generation in the index's key
  std::map<std::string, std::string> objects;  // lane file name -> content hash of its object
  std::string owner;                           // owner nonce of the publishing installation; may be empty
  bool operator==(const Index&) const = default;
};

// Unknown members ignored, "owner" absent or null reads as empty, a member given twice is
// an error; a "gen" of 2^53 or more is out of range.
std::expected<Index, std::string> index_from_json(const utils::json::Value& value);

// Opens the bytes of learn_index_key(lane, gen) under the files subkey and checks the
// generation. The index's own members given twice are an error; a name given twice inside
// "objects" keeps its later entry. Errors: "目录解密失败: {}", "目录解析失败: {}", "目录世代 {} 与编号 {} 不符".
std::expected<Index, std::string> read_learn_index(const SecretKey& files_key, std::string_view lane, std::uint64_t gen,
                                                   utils::ByteView sealed);

}  // namespace drel::sync
