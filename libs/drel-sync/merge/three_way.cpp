#include "drel-sync/merge/three_way.h"

#include <string>

#include "drel-sync/merge/dict_merge.h"
#include "drel-sync/merge/toml_merge.h"
#include "drel-utils/text.h"

namespace drel::sync {

namespace {
constexpr std::string_view kDictSuffix = ".dict.yaml";
constexpr std::string_view kTomlSuffix = ".toml";
}  // namespace

bool is_mergeable_path(std::string_view path) { return path.ends_with(kDictSuffix) || path.ends_with(kTomlSuffix); }

bool merge_reads(std::string_view path, utils::ByteView content) {
  std::string_view text = utils::as_text(content);
  if (path.ends_with(kDictSuffix)) return utils::is_valid_utf8(text);
  if (path.ends_with(kTomlSuffix)) return utils::is_valid_utf8(text) && read_toml_table(text).has_value();
  return true;
}

std::optional<MergeResult> merge_three_way(std::string_view path, std::optional<utils::ByteView> base,
                                           utils::ByteView ours, utils::ByteView theirs, BothChanged both,
                                           std::optional<utils::ByteView> older) {
  std::string_view o = utils::as_text(ours);
  std::string_view t = utils::as_text(theirs);
  std::optional<std::string_view> b;
  if (base) b = utils::as_text(*base);
  // Versions known to be older only settle items both sides changed; one that is not text
  // tells nothing.
  std::optional<std::string_view> known;
  if (older && utils::is_valid_utf8(utils::as_text(*older))) known = utils::as_text(*older);
  const bool texts = utils::is_valid_utf8(o) && utils::is_valid_utf8(t) && (!b || utils::is_valid_utf8(*b));
  std::optional<MergeResult> merged;
  if (texts && path.ends_with(kDictSuffix)) merged = merge_dictionaries(b, o, t, both, known);
  if (texts && path.ends_with(kTomlSuffix)) merged = merge_toml_files(b, o, t, known);
  if (merged) return merged;
  // What can't be merged item by item (a file of no such kind, bytes that are not text, a
  // side that does not read) still merges when one side is still the base: the other side is
  // the result. Otherwise the round keeps a conflict copy.
  if (b && *b == o) return MergeResult{std::string(t), {}, 0};
  if (b && *b == t) return MergeResult{std::string(o), {}, 0};
  return std::nullopt;
}

LeftByDeletion merge_over_deletion(std::string_view path, utils::ByteView base, utils::ByteView live) {
  const std::string_view text = utils::as_text(live);
  if (!utils::is_valid_utf8(text)) return {};
  // The deleting side holds nothing; a dictionary's head is no row, so it holds the live one's.
  std::string deleted;
  if (path.ends_with(kDictSuffix)) {
    for (std::string_view line : split_dict_document(text).header) deleted.append(line).append("\n");
  } else if (!path.ends_with(kTomlSuffix)) {
    return {};
  }
  auto merged = merge_three_way(path, base, utils::as_bytes(deleted), live);
  if (!merged) return {};
  bool left = false;
  if (path.ends_with(kDictSuffix)) {
    for (std::string_view line : split_dict_document(merged->text).body) {
      if (!utils::trim_unicode_whitespace(line).empty()) left = true;
    }
  } else {
    auto table = read_toml_table(merged->text);
    left = !table || !table->empty();
  }
  return {left ? LeftByDeletion::Kind::Left : LeftByDeletion::Kind::Nothing, std::move(merged->text)};
}

}  // namespace drel::sync
