#include "drel-sync/merge/known_versions.h"

#include <map>
#include <vector>

#include "drel-sync/merge/dict_merge.h"
#include "drel-sync/merge/three_way.h"
#include "drel-sync/merge/toml_merge.h"
#include "drel-utils/text.h"

namespace drel::sync {
namespace {

// Which side's value of one item the stand-in base holds: the side whose value a version
// the other side descends from held (that side is the older), unless each side's value
// was known to the other (then nothing tells).
enum class Older { Neither, Ours, Theirs };

// known_values[i] is what known[i] holds, so the two must run in parallel. If ours has 'old',
// theirs 'new', and a version before theirs had 'old', the answer is Ours; the base then holds
// 'old' and only theirs appears to have changed it.
template <typename Value>
Older older_side(const std::optional<Value>& ours, const std::optional<Value>& theirs,
                 std::span<const KnownVersion> known, const std::vector<std::optional<Value>>& known_values) {
  bool ours_old = false;
  bool theirs_old = false;
  for (std::size_t i = 0; i < known.size(); ++i) {
    if (!known_values[i]) continue;
    if (ours && known[i].before_theirs && *known_values[i] == *ours) ours_old = true;
    if (theirs && known[i].before_ours && *known_values[i] == *theirs) theirs_old = true;
  }
  if (ours_old == theirs_old) return Older::Neither;
  return ours_old ? Older::Ours : Older::Theirs;
}

std::optional<std::string> toml_base(std::string_view ours, std::string_view theirs,
                                     std::span<const KnownVersion> known) {
  auto o = read_toml_table(ours);
  auto t = read_toml_table(theirs);
  if (!o || !t) return std::nullopt;
  std::vector<toml::table> known_tables;
  for (const KnownVersion& version : known) {
    auto table = read_toml_table(version.text);
    // An unreadable version becomes an empty table, which holds no value but keeps the positions
    // in step with known.
    known_tables.push_back(table ? std::move(*table) : toml::table{});
  }
  auto value_in = [](const toml::table& table, std::string_view key) -> std::optional<std::string> {
    const toml::node* node = table.get(key);
    if (!node) return std::nullopt;
    return toml_value_text(*node);
  };
  // The top-level keys of both sides, each once; the bool carries nothing.
  std::map<std::string, bool, std::less<>> keys;
  for (const toml::table* side : {&*o, &*t}) {
    for (auto&& [key, node] : *side) keys.emplace(std::string(key.str()), true);
  }
  toml::table base;
  for (const auto& [key, unused] : keys) {
    std::optional<std::string> ours_value = value_in(*o, key);
    std::optional<std::string> theirs_value = value_in(*t, key);
    const toml::node* chosen = nullptr;
    // Each key comes from at least one side, so equal values mean both have it.
    if (ours_value == theirs_value) {
      chosen = o->get(key);
    } else {
      std::vector<std::optional<std::string>> known_values;
      for (const toml::table& table : known_tables) known_values.push_back(value_in(table, key));
      Older older = older_side(ours_value, theirs_value, known, known_values);
      if (older == Older::Ours) chosen = o->get(key);
      if (older == Older::Theirs) chosen = t->get(key);
    }
    // visit is needed to copy the node as its concrete type, since toml::node is an abstract base.
    if (chosen) chosen->visit([&](const auto& concrete) { base.insert_or_assign(key, concrete); });
  }
  return write_toml_table(base);
}

using Lines = std::vector<std::string_view>;

// Nothing for an absent key, so that a missing row differs from a present one.
std::optional<Lines> rows_of(const DictRows& rows, const DictRowKey& key) {
  auto it = rows.lines.find(key);
  if (it == rows.lines.end()) return std::nullopt;
  return it->second;
}

std::string dict_base(std::string_view ours, std::string_view theirs, std::span<const KnownVersion> known) {
  DictDocument o = split_dict_document(ours);
  DictDocument t = split_dict_document(theirs);
  std::vector<DictDocument> known_docs;
  for (const KnownVersion& version : known) known_docs.push_back(split_dict_document(version.text));
  std::vector<std::optional<Lines>> known_heads;
  for (const DictDocument& doc : known_docs) known_heads.push_back(doc.header);
  std::string text;
  auto add_line = [&](std::string_view line) { text.append(line).append("\n"); };
  // The head is one item; a head neither side holds makes differing heads a conflict, as
  // without a base.
  Older older = o.header == t.header ? Older::Ours : older_side<Lines>(o.header, t.header, known, known_heads);
  // Writing no head would match a side that has none, and that side would seem unchanged.
  if (older == Older::Neither) {
    for (const char* line : {"---", "# none of the versions", "..."}) add_line(line);
  } else {
    for (std::string_view line : older == Older::Ours ? o.header : t.header) add_line(line);
  }
  DictRows ours_rows = index_dict_rows(o.body);
  DictRows theirs_rows = index_dict_rows(t.body);
  std::vector<DictRows> known_rows;
  for (const DictDocument& doc : known_docs) known_rows.push_back(index_dict_rows(doc.body));
  auto visit = [&](const DictRowKey& key) {
    std::optional<Lines> ours_lines = rows_of(ours_rows, key);
    std::optional<Lines> theirs_lines = rows_of(theirs_rows, key);
    // Stays Ours when both hold the same lines; either side would then do.
    Older side = Older::Ours;
    if (ours_lines != theirs_lines) {
      std::vector<std::optional<Lines>> known_lines;
      for (const DictRows& rows : known_rows) known_lines.push_back(rows_of(rows, key));
      side = older_side(ours_lines, theirs_lines, known, known_lines);
    }
    if (side == Older::Neither) return;
    // older_side names only a side that has a value, so the chosen optional is set.
    for (std::string_view line : side == Older::Ours ? *ours_lines : *theirs_lines) add_line(line);
  };
  for (const DictRowKey& key : ours_rows.order) visit(key);
  // Keys on both sides were visited above; a second visit would write their lines twice.
  for (const DictRowKey& key : theirs_rows.order) {
    if (!ours_rows.lines.contains(key)) visit(key);
  }
  return text;
}

}  // namespace

std::optional<std::string> base_from_known_versions(std::string_view path, std::string_view ours,
                                                    std::string_view theirs, std::span<const KnownVersion> known) {
  if (!utils::is_valid_utf8(ours) || !utils::is_valid_utf8(theirs)) return std::nullopt;
  // One known version with invalid UTF-8 gives up the whole base, whereas one that is merely
  // unreadable as TOML is passed over in toml_base.
  for (const KnownVersion& version : known) {
    if (!utils::is_valid_utf8(version.text)) return std::nullopt;
  }
  if (path.ends_with(".dict.yaml")) return dict_base(ours, theirs, known);
  if (path.ends_with(".toml")) return toml_base(ours, theirs, known);
  return std::nullopt;
}

}  // namespace drel::sync
