/*
 * Merges two texts that have no known common base, then compares results to tell whether the
 * second side added anything and whether part of it was left out.
 */
#include "drel-sync/engine/baseless_merge.h"

#include <algorithm>
#include <set>

#include "drel-utils/text.h"

namespace drel::sync::detail {
namespace {

// Compares lines as a set: order and repeats do not count, so "a\nb" holds "b\na\nb".
bool holds_every_line(std::string_view text, std::string_view lines) {
  std::set<std::string_view> held;
  for (std::string_view rest = text; !rest.empty();) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    held.insert(line);
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
  }
  for (std::string_view rest = lines; !rest.empty();) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    if (!held.contains(line)) return false;
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
  }
  return true;
}

}  // namespace

std::optional<BaselessMerge> merge_without_base(std::string_view path, const utils::Bytes& kept,
                                                const utils::Bytes& other, const std::optional<std::string>& stand_in) {
  std::optional<utils::ByteView> base;
  if (stand_in) base = utils::as_bytes(*stand_in);
  auto merged = merge_three_way(path, base, kept, other);
  // Merging kept with itself passes it through the same merger, so rewriting alone is not taken
  // for an addition.
  auto alone = merge_three_way(path, std::nullopt, kept, kept);
  if (!merged || !alone) return std::nullopt;
  bool adds = merged->text != alone->text;
  // A settings merge writes values anew, so only its conflicts tell; a dictionary keeps lines.
  bool sets_aside = !merged->conflicts.empty();
  if (path.ends_with(".dict.yaml") && !sets_aside) {
    std::string held = merged->text;
    if (stand_in) held += "\n" + *stand_in;
    sets_aside = !holds_every_line(held, utils::as_text(other));
  }
  return BaselessMerge{std::move(*merged), adds, sets_aside};
}

}  // namespace drel::sync::detail
