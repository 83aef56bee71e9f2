#include "drel-sync/lane_index.h"

#include "drel-sync/crypto/associated_data.h"
#include "drel-sync/crypto/seal.h"
#include "drel-sync/keys/store_keys.h"

namespace drel::sync {
namespace {

namespace json = utils::json;

constexpr std::string_view kOpenFailed = "目录解密失败: ";
constexpr std::string_view kParseFailed = "目录解析失败: ";
constexpr std::string_view kOutOfRange = "数值超出范围";

std::expected<std::map<std::string, std::string>, std::string> read_objects(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  std::map<std::string, std::string> objects;
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto hash = json::as_string(it.value());
    if (!hash) return std::unexpected(hash.error());
    objects.emplace(it.key(), std::move(*hash));
  }
  return objects;
}

std::string generation_mismatch(std::uint64_t found, std::uint64_t asked) {
  return "目录世代 " + std::to_string(found) + " 与编号 " + std::to_string(asked) + " 不符";
}

}  // namespace

std::expected<Index, std::string> index_from_json(const json::Value& value) {
  if (auto ok = json::require_object(value, "struct Index"); !ok) return std::unexpected(ok.error());
  Index index;
  auto gen = json::required_field(value, "gen", json::as_u64);
  if (!gen) return std::unexpected(gen.error());
  if (*gen > kMaxStoreNumber) return std::unexpected(std::string(kOutOfRange));
  index.gen = *gen;
  auto objects = json::required_field(value, "objects", read_objects);
  if (!objects) return std::unexpected(objects.error());
  index.objects = std::move(*objects);
  auto owner = json::optional_field(value, "owner", json::as_string);
  if (!owner) return std::unexpected(owner.error());
  index.owner = owner->value_or(std::string{});
  return index;
}

std::expected<Index, std::string> read_learn_index(const SecretKey& files_key, std::string_view lane,
                                                   std::uint64_t gen, utils::ByteView sealed) {
  auto plain = open_object(files_key, learn_index_aad(lane, gen), sealed);
  if (!plain) return std::unexpected(std::string(kOpenFailed) + format_crypto_error(plain.error()));
  auto value = json::parse_strict(utils::as_text(*plain));
  if (!value) return std::unexpected(std::string(kParseFailed) + value.error().text());
  auto index = index_from_json(*value);
  if (!index) return std::unexpected(std::string(kParseFailed) + index.error());
  if (index->gen != gen) return std::unexpected(generation_mismatch(index->gen, gen));
  return std::move(*index);
}

}  // namespace drel::sync
