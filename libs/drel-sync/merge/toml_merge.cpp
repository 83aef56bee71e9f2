#include "drel-sync/merge/toml_merge.h"

#include <bit>
#include <cstdint>
#include <set>
#include <sstream>
#include <unordered_map>

#include "drel-utils/toml_precheck.h"

namespace drel::sync {
namespace {

// Only texts the pre-check lets through reach the TOML reader; its syntax errors are
// thrown and stop at this adapter.
std::optional<toml::table> parse_toml(std::string_view text) {
  if (!utils::precheck_toml(text)) return std::nullopt;
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

std::uint64_t mix(std::uint64_t seed, std::uint64_t value) {
  // splitmix64's finaliser over the running seed: order-sensitive and well spread.
  std::uint64_t z = seed + 0x9e3779b97f4a7c15ULL + value;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::uint64_t hash_text(std::string_view text) { return std::hash<std::string_view>{}(text); }

std::uint64_t hash_date(const toml::date& d) { return (std::uint64_t{d.year} << 16) | (d.month << 8) | d.day; }
std::uint64_t hash_time(const toml::time& t) {
  return (std::uint64_t{t.hour} << 48) | (std::uint64_t{t.minute} << 40) | (std::uint64_t{t.second} << 32) |
         t.nanosecond;
}

// A fingerprint of every node of the merged trees, computed once from the leaves up, so
// telling two subtrees apart costs one look-up instead of a walk through both. Nodes that
// compare equal always get the same fingerprint; equal fingerprints are confirmed by a
// full comparison, which then ends the descent, so every node is compared a bounded number
// of times however deep the file nests.
class Fingerprints {
 public:
  std::uint64_t add(const toml::node& node) {
    std::uint64_t h = mix(0, static_cast<std::uint64_t>(node.type()));
    if (const auto* table = node.as_table()) {
      for (auto&& [key, child] : *table) h = mix(mix(h, hash_text(key.str())), add(child));
    } else if (const auto* array = node.as_array()) {
      for (const toml::node& child : *array) h = mix(h, add(child));
    } else {
      h = mix(h, leaf(node));
    }
    prints_[&node] = h;
    return h;
  }

  bool same(const toml::node& a, const toml::node& b) const {
    return prints_.at(&a) == prints_.at(&b) && deep_equal(a, b);
  }

 private:
  static std::uint64_t leaf(const toml::node& node) {
    if (const auto* s = node.as_string()) return hash_text(s->get());
    if (const auto* i = node.as_integer()) return static_cast<std::uint64_t>(i->get());
    if (const auto* f = node.as_floating_point()) {
      double v = f->get();
      return v == 0 ? 0 : std::bit_cast<std::uint64_t>(v);  // 0.0 equals -0.0
    }
    if (const auto* b = node.as_boolean()) return b->get() ? 1 : 0;
    if (const auto* d = node.as_date()) return hash_date(d->get());
    if (const auto* t = node.as_time()) return hash_time(t->get());
    if (const auto* dt = node.as_date_time()) {
      const toml::date_time& v = dt->get();
      std::uint64_t h = mix(hash_date(v.date), hash_time(v.time));
      return v.offset ? mix(h, static_cast<std::uint64_t>(v.offset->minutes) + 1) : h;
    }
    return 0;
  }

  // Same kind, same value; tables and arrays member by member.
  static bool deep_equal(const toml::node& a, const toml::node& b) {
    if (a.type() != b.type()) return false;
    return a.visit([&](const auto& x) {
      using Node = std::remove_cvref_t<decltype(x)>;
      const auto* y = dynamic_cast<const Node*>(&b);
      return y != nullptr && x == *y;
    });
  }

  std::unordered_map<const toml::node*, std::uint64_t> prints_;
};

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

// Merges three tables key by key, descending into tables both sides changed. The dotted
// path of the current table is kept as a list of keys and only joined for a conflict.
struct TableMerge {
  const Fingerprints& prints;
  std::vector<MergeConflict>& conflicts;
  std::size_t& both_changed;
  std::vector<std::string_view> path;
  std::size_t path_bytes = 0;
  bool over_budget = false;

  toml::table run(const toml::table& base, const toml::table& ours, const toml::table& theirs,
                  const toml::table* older) {
    std::set<std::string_view> keys;
    for (const auto* table : {&base, &ours, &theirs}) {
      for (auto&& [key, value] : *table) keys.insert(key.str());
    }
    toml::table merged;
    for (std::string_view key : keys) {
      if (over_budget) break;
      const toml::node* o = ours.get(key);
      const toml::node* t = theirs.get(key);
      const toml::node* b = base.get(key);
      const toml::node* known = older ? older->get(key) : nullptr;
      if (!o && !t) continue;
      // A key gone on one side was deleted there. Unchanged on the other side it goes; changed
      // there, the change outlives the deletion, unless a version the deleting side descends
      // from already held that value: the deletion then knew it and is the newer change.
      if (!o || !t) {
        const toml::node& kept = o ? *o : *t;
        if (kept_against_removal(kept, b, known)) insert_copy(merged, std::string(key), kept);
        continue;
      }
      if (prints.same(*o, *t) || (b && prints.same(*t, *b))) {
        insert_copy(merged, std::string(key), *o);
      } else if (b && prints.same(*o, *b)) {
        insert_copy(merged, std::string(key), *t);
      } else if (o->is_table() && t->is_table()) {
        static const toml::table empty;
        const toml::table& sub_base = b && b->is_table() ? *b->as_table() : empty;
        path.push_back(key);
        merged.insert_or_assign(std::string(key),
                                run(sub_base, *o->as_table(), *t->as_table(), known ? known->as_table() : nullptr));
        path.pop_back();
      } else if (known && prints.same(*t, *known)) {
        // The side still holding a value a version the other descends from held is the older.
        insert_copy(merged, std::string(key), *o);
      } else if (known && prints.same(*o, *known)) {
        insert_copy(merged, std::string(key), *t);
      } else {
        // Both changed a value differently: this device's value stays and the user is told.
        insert_copy(merged, std::string(key), *o);
        ++both_changed;
        report(key, *o, *t);
      }
    }
    return merged;
  }

  bool kept_against_removal(const toml::node& kept, const toml::node* b, const toml::node* known) {
    if (!b) return true;
    if (prints.same(kept, *b) || (known && prints.same(kept, *known))) return false;
    ++both_changed;
    return true;
  }

  void report(std::string_view key, const toml::node& o, const toml::node& t) {
    std::string item;
    for (std::string_view part : path) {
      item += part;
      item += '.';
    }
    item += key;
    path_bytes += item.size();
    if (path_bytes > kTomlMaxConflictPathBytes) {
      over_budget = true;
      return;
    }
    conflicts.push_back({std::move(item), toml_value_text(o), toml_value_text(t)});
  }
};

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

std::optional<toml::table> read_toml_table(std::string_view text) { return parse_toml(text); }

std::optional<std::string> write_toml_table(const toml::table& table) { return write_document(table); }

std::optional<MergeResult> merge_toml_files(std::optional<std::string_view> base, std::string_view ours,
                                            std::string_view theirs, std::optional<std::string_view> older) {
  auto o = parse_toml(ours);
  auto t = parse_toml(theirs);
  if (!o || !t) return std::nullopt;
  toml::table b;
  if (base) {
    auto parsed = parse_toml(*base);
    if (!parsed) return std::nullopt;
    b = std::move(*parsed);
  }
  std::optional<toml::table> known;
  if (older) known = parse_toml(*older);
  Fingerprints prints;
  for (const toml::table* tree : {&b, &*o, &*t}) prints.add(*tree);
  if (known) prints.add(*known);
  MergeResult result;
  TableMerge merge{prints, result.conflicts, result.both_changed};
  toml::table merged = merge.run(b, *o, *t, known ? &*known : nullptr);
  if (merge.over_budget) return std::nullopt;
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
