#include "causal_oracle.h"

#include <algorithm>
#include <string_view>

#include "drel-sync/engine/conflict_names.h"

namespace drel::test {
namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

bool is_copy(const std::string& path) { return path.find(sync::kConflictMarker) != std::string::npos; }

}  // namespace

std::map<std::string, std::string> CausalOracle::items_of(const std::string& path, const std::string& content) {
  std::map<std::string, std::string> items;
  if (path.ends_with(".dict.yaml")) {
    // A row is named by its first column; its token is the last column that holds one.
    for (std::string_view line : lines_of(content)) {
      std::vector<std::string_view> columns;
      for (std::size_t start = 0;;) {
        std::size_t tab = line.find('\t', start);
        columns.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
      }
      for (auto it = columns.rbegin(); it != columns.rend(); ++it) {
        if (!it->starts_with("tok")) continue;
        items[std::string(columns.front())] = std::string(*it);
        break;
      }
    }
  } else if (path.ends_with(".toml")) {
    // A merge may write a string in either kind of quotes.
    for (std::string_view line : lines_of(content)) {
      std::size_t equals = line.find(" = ");
      if (equals == std::string_view::npos) continue;
      std::string_view value = line.substr(equals + 3);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      items[std::string(line.substr(0, equals))] = std::string(value);
    }
  } else {
    items[""] = content;
  }
  return items;
}

std::string CausalOracle::write_key(const std::string& path, const std::string& item, const std::string& value) {
  return path + '\0' + item + '\0' + value;
}

void CausalOracle::unite(Known& into, const Known& from) {
  if (into.size() < from.size()) into.resize(from.size());
  for (std::size_t i = 0; i < from.size(); ++i) {
    if (from[i]) into[i] = true;
  }
}

bool CausalOracle::knew(std::size_t later, std::size_t earlier) const {
  const Known& known = changes_[later].knew;
  return earlier < known.size() && known[earlier];
}

bool CausalOracle::touches(const Change& c, const std::string& path, const std::string& item) const {
  return c.path == path && (c.whole_file || c.item == item);
}

void CausalOracle::observe(const std::string& device, const Files& folder) {
  Known& known = known_[device];
  for (const auto& [path, content] : folder) {
    if (is_copy(path)) continue;
    for (const auto& [item, value] : items_of(path, content)) {
      auto it = writes_.find(write_key(path, item, value));
      if (it == writes_.end()) continue;
      // Several changes may write the same bytes (a file renamed back, or the same content
      // renamed on two devices). The folder shows one that could reach it: its own, one it
      // knew, or one published; a copy still unpublished elsewhere tells nothing of its maker.
      std::vector<std::size_t> reachable;
      for (std::size_t write : it->second) {
        bool has = changes_[write].device == device || (write < known.size() && known[write]) ||
                   (write < published_.size() && published_[write]);
        if (has) reachable.push_back(write);
      }
      for (std::size_t write : reachable.empty() ? it->second : reachable) {
        if (known.size() <= write) known.resize(write + 1);
        known[write] = true;
        unite(known, changes_[write].knew);
      }
    }
  }
}

void CausalOracle::record(Change change) {
  Known& known = known_[change.device];
  change.knew = known;
  std::size_t index = changes_.size();
  if (change.value) writes_[write_key(change.path, change.item, *change.value)].push_back(index);
  changes_.push_back(std::move(change));
  known.resize(index + 1);
  known[index] = true;
}

void CausalOracle::set(const std::string& device, const std::string& path, const std::string& item,
                       const std::string& value) {
  record({device, path, item, value, false, {}});
}

void CausalOracle::remove_item(const std::string& device, const std::string& path, const std::string& item) {
  record({device, path, item, std::nullopt, false, {}});
}

void CausalOracle::remove_file(const std::string& device, const std::string& path) {
  record({device, path, "", std::nullopt, true, {}});
}

void CausalOracle::synced(const std::string& device) {
  Known& known = known_[device];
  unite(known, published_);
  unite(published_, known);
}

CausalOracle::Verdict CausalOracle::judge_item(const std::string& path, const std::string& item,
                                               const std::optional<std::string>& held, std::string& note) const {
  std::vector<std::size_t> relevant;
  for (std::size_t i = 0; i < changes_.size(); ++i) {
    if (touches(changes_[i], path, item)) relevant.push_back(i);
  }
  auto superseded = [&](std::size_t i) {
    return std::ranges::any_of(relevant, [&](std::size_t j) { return knew(j, i); });
  };
  std::vector<std::size_t> live;
  for (std::size_t i : relevant) {
    if (changes_[i].value && !superseded(i)) live.push_back(i);
  }
  if (!held) {
    // Values written concurrently contradict each other: a real conflict, which any of them
    // may lose. (A concurrent removal contradicts none: the edit outlives it.)
    if (live.size() != 1) return Verdict::Fine;
    std::size_t v = live.front();
    bool contradicted = std::ranges::any_of(
        relevant, [&](std::size_t s) { return s != v && changes_[s].value && !knew(s, v) && !knew(v, s); });
    if (contradicted) return Verdict::Fine;
    note = "missing " + *changes_[live.front()].value;
    return Verdict::Stranded;
  }
  auto found = writes_.find(write_key(path, item, *held));
  if (found == writes_.end()) return Verdict::Fine;  // not a value the schedule wrote here
  const std::vector<std::size_t>& writes = found->second;
  if (std::ranges::any_of(writes, [&](std::size_t w) { return !superseded(w); })) return Verdict::Fine;
  note = "holds " + *held;
  // Stale: a value still standing replaced it knowingly. (A newer value retired in turn, with
  // its file, leaves the older one to the removal's verdict below.)
  for (std::size_t w : writes) {
    for (std::size_t x : live) {
      if (knew(x, w)) {
        note += " replaced by " + *changes_[x].value;
        return Verdict::Stale;
      }
    }
  }
  // Only removals retired it, or values removed in turn. A change of the same file concurrent with the removal of the
  // whole file, made holding the value (and not after a removal of the item itself), asks
  // for the file to stay as it had it.
  for (std::size_t e = 0; e < changes_.size(); ++e) {
    const Change& edit = changes_[e];
    if (edit.path != path || !edit.value) continue;
    for (std::size_t w : writes) {
      if (e != w && !knew(e, w)) continue;
      bool item_removed_before = std::ranges::any_of(
          relevant, [&](std::size_t r) { return !changes_[r].whole_file && knew(e, r) && knew(r, w); });
      if (item_removed_before) continue;
      for (std::size_t x : relevant) {
        if (changes_[x].whole_file && knew(x, w) && !knew(e, x) && !knew(x, e)) {
          note += " (its file kept by a concurrent change)";
          return Verdict::Justified;
        }
      }
    }
  }
  note += " removed knowingly";
  return Verdict::BroughtBack;
}

OracleFigures CausalOracle::judge(const std::map<std::string, Files>& folders, std::vector<std::string>* why) const {
  std::set<std::pair<std::string, std::string>> items;
  for (const Change& change : changes_) {
    if (!change.whole_file) items.insert({change.path, change.item});
  }
  std::map<std::pair<std::string, std::string>, std::set<Verdict>> verdicts;
  OracleFigures figures;
  for (const auto& [device, folder] : folders) {
    std::map<std::pair<std::string, std::string>, std::string> held;
    for (const auto& [path, content] : folder) {
      if (is_copy(path)) continue;
      for (auto& [item, value] : items_of(path, content)) held[{path, item}] = value;
    }
    for (const auto& key : items) {
      auto it = held.find(key);
      std::optional<std::string> value;
      if (it != held.end()) value = it->second;
      std::string note;
      Verdict verdict = judge_item(key.first, key.second, value, note);
      if (verdict == Verdict::Fine || !verdicts[key].insert(verdict).second) continue;
      if (why) why->push_back(device + " " + key.first + " [" + key.second + "]: " + note);
    }
    for (const auto& [path, content] : folder) {
      if (!is_copy(path)) continue;
      auto original = sync::conflict_original_name(path);
      if (!original) continue;
      auto beside = folder.find(*original);
      auto mine = beside == folder.end() ? std::map<std::string, std::string>{} : items_of(*original, beside->second);
      bool adds = false;
      for (const auto& [item, value] : items_of(*original, content)) {
        auto it = mine.find(item);
        if (it == mine.end() || it->second != value) adds = true;
      }
      if (!adds) ++figures.idle_copies;
    }
  }
  for (const auto& [key, found] : verdicts) {
    figures.stranded += found.contains(Verdict::Stranded);
    figures.stale += found.contains(Verdict::Stale);
    figures.brought_back += found.contains(Verdict::BroughtBack);
    figures.justified_returns += found.contains(Verdict::Justified);
  }
  return figures;
}

}  // namespace drel::test
