/*
 * Turns the sealed bytes of a lane index into an Index, or into an error text ready to show.
 * read_learn_index opens the bytes, parses the JSON, has read_index check the members, and last
 * compares the generation inside with the one asked for. Each stage returns at its first error, so
 * a later stage can rely on the earlier ones.
 */
#include "drel-sync/lane_index.h"

#include "drel-sync/crypto/associated_data.h"
#include "drel-sync/crypto/seal.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/texts.h"
#include "drel-utils/fill.h"
#include "drel-utils/json_document.h"

namespace drel::sync {
namespace {

namespace json = utils::json;

// One hash that is not a string fails the whole map. emplace would keep the first of two equal
// names, so the later-entry rule relies on the parsed value already holding the later one.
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

// The generation found in the index comes first and the one asked for second, matching the order
// of the placeholders.
std::string generation_mismatch(std::uint64_t found, std::uint64_t asked) {
  return utils::fill(store_text::kIndexGenerationMismatch, found, asked);
}

// `document`, when given, tells which of the index's own members were repeated.
std::expected<Index, std::string> read_index(const json::Value& value, const json::Document* document) {
  if (auto ok = json::require_object(value, "struct Index"); !ok) return std::unexpected(ok.error());
  // The index's own members given twice make it unreadable; a name repeated inside "objects"
  // is a map key like any other, and its later entry counts.
  if (document != nullptr) {
    for (std::string_view key : {"gen", "objects", "owner"}) {
      if (!document->repeated(value, key)) continue;
      document->note_repeat(value, key);
      return std::unexpected(document->locate(json::duplicate_field(key)).text());
    }
  }
  Index index;
  auto gen = json::required_field(value, "gen", json::as_u64);
  if (!gen) return std::unexpected(gen.error());
  // kMaxStoreNumber itself still passes; 2^53 is the first value refused.
  if (*gen > kMaxStoreNumber) return std::unexpected(std::string(store_text::kNumberOutOfRange));
  index.gen = *gen;
  auto objects = json::required_field(value, "objects", read_objects);
  if (!objects) return std::unexpected(objects.error());
  index.objects = std::move(*objects);
  auto owner = json::optional_field(value, "owner", json::as_string);
  if (!owner) return std::unexpected(owner.error());
  // An owner of the wrong type has already failed above, so empty here means that none was given.
  index.owner = owner->value_or(std::string{});
  return index;
}

}  // namespace

std::expected<Index, std::string> index_from_json(const json::Value& value) { return read_index(value, nullptr); }

std::expected<Index, std::string> read_learn_index(const SecretKey& files_key, std::string_view lane, std::uint64_t gen,
                                                   utils::ByteView sealed) {
  // The lane and generation are bound in as associated data, so bytes sealed for another lane or
  // generation fail to open even under the right key.
  auto plain = open_object(files_key, learn_index_aad(lane, gen), sealed);
  if (!plain) return std::unexpected(std::string(store_text::kIndexOpenFailedPrefix) + log_text(plain.error()));
  auto document = json::Document::parse(utils::as_text(*plain));
  if (!document) return std::unexpected(std::string(store_text::kIndexParseFailedPrefix) + document.error().text());
  auto index = read_index(document->root(), &*document);
  // Shares its prefix with JSON syntax errors, so a missing or mistyped member also reads as a
  // parse failure.
  if (!index) return std::unexpected(std::string(store_text::kIndexParseFailedPrefix) + index.error());
  // Opening proves only which generation the bytes were sealed for. A body saying 5 but sealed as
  // 6 opens for 6 and is caught here.
  if (index->gen != gen) return std::unexpected(generation_mismatch(index->gen, gen));
  return std::move(*index);
}

}  // namespace drel::sync
