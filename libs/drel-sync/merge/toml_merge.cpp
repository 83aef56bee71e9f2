#include "drel-sync/merge/toml_merge.h"

#include <set>
#include <sstream>

namespace drel::sync {
namespace {

// toml++ reports syntax errors by throwing; they stop at this adapter.
std::optional<toml::table> parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// Deep, exact equality: same kind, same value; tables and arrays member by member.
bool same(const toml::node& a, const toml::node& b) {
  if (a.type() != b.type()) return false;
  return a.visit([&](const auto& x) {
    using Node = std::remove_cvref_t<decltype(x)>;
    const auto* y = dynamic_cast<const Node*>(&b);
    return y != nullptr && x == *y;
  });
}

void insert_copy(toml::table& into, const std::string& key, const toml::node& value) {
  value.visit([&](const auto& concrete) { into.insert_or_assign(key, concrete); });
}

void make_inline(toml::node& node) {
  if (auto* table = node.as_table()) {
    table->is_inline(true);
    for (auto&& [key, child] : *table) make_inline(child);
  } else if (auto* array = node.as_array()) {
    for (auto& child : *array) make_inline(child);
  }
}

std::optional<std::string> write_document(const toml::table& table) {
  try {
    std::ostringstream out;
    out << toml::toml_formatter(table);
    return out.str();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::string toml_value_text(const toml::node& value) {
  toml::table holder;
  insert_copy(holder, "v", value);
  make_inline(*holder.get("v"));
  std::ostringstream out;
  out << toml::toml_formatter(holder, toml::format_flags::none);
  std::string text = out.str();
  std::size_t eq = text.find(" = ");
  if (eq != std::string::npos) text.erase(0, eq + 3);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

toml::table merge_toml_tables(const toml::table& base, const toml::table& ours, const toml::table& theirs,
                              const std::string& parent_path, std::vector<MergeConflict>& conflicts) {
  std::set<std::string> keys;
  for (const auto* table : {&base, &ours, &theirs}) {
    for (auto&& [key, value] : *table) keys.insert(std::string(key.str()));
  }
  toml::table merged;
  for (const std::string& key : keys) {
    const toml::node* o = ours.get(key);
    const toml::node* t = theirs.get(key);
    const toml::node* b = base.get(key);
    std::string path = parent_path.empty() ? key : parent_path + "." + key;
    if (!o && !t) continue;
    if (!o) {
      if (!(b && same(*t, *b))) insert_copy(merged, key, *t);
      continue;
    }
    if (!t) {
      if (!(b && same(*o, *b))) insert_copy(merged, key, *o);
      continue;
    }
    if (same(*o, *t) || (b && same(*t, *b))) {
      insert_copy(merged, key, *o);
    } else if (b && same(*o, *b)) {
      insert_copy(merged, key, *t);
    } else if (o->is_table() && t->is_table()) {
      static const toml::table empty;
      const toml::table& sub_base = b && b->is_table() ? *b->as_table() : empty;
      merged.insert_or_assign(key, merge_toml_tables(sub_base, *o->as_table(), *t->as_table(), path, conflicts));
    } else {
      insert_copy(merged, key, *o);
      conflicts.push_back({path, toml_value_text(*o), toml_value_text(*t)});
    }
  }
  return merged;
}

std::optional<MergeResult> merge_toml_files(std::optional<std::string_view> base, std::string_view ours,
                                            std::string_view theirs) {
  auto o = parse_toml(ours);
  auto t = parse_toml(theirs);
  if (!o || !t) return std::nullopt;
  toml::table b;
  if (base) {
    auto parsed = parse_toml(*base);
    if (!parsed) return std::nullopt;
    b = std::move(*parsed);
  }
  MergeResult result;
  toml::table merged = merge_toml_tables(b, *o, *t, "", result.conflicts);
  if (merged == *o) {
    result.text = std::string(ours);
  } else if (merged == *t) {
    result.text = std::string(theirs);
  } else {
    auto written = write_document(merged);
    if (!written) return std::nullopt;
    result.text = std::move(*written);
  }
  return result;
}

}  // namespace drel::sync
