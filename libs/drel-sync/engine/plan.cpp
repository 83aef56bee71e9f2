#include "drel-sync/engine/plan.h"

#include <algorithm>
#include <vector>

#include "drel-sync/engine/plan_key.h"

namespace drel::sync {
namespace {

struct Cursor {
  FileMap::const_iterator at;
  FileMap::const_iterator end;
};

}  // namespace

std::vector<LocalHashes::value_type>::iterator LocalHashes::lower_bound(const std::string& key) {
  return std::ranges::lower_bound(items_, key, {}, &value_type::first);
}

ContentHash& LocalHashes::operator[](const std::string& key) {
  if (items_.empty() || items_.back().first < key) return items_.emplace_back(key, ContentHash()).second;
  auto at = lower_bound(key);
  if (at != items_.end() && at->first == key) return at->second;
  return items_.emplace(at, key, ContentHash())->second;
}

LocalHashes::const_iterator LocalHashes::find(const std::string& key) const {
  auto at = std::ranges::lower_bound(items_, key, {}, &value_type::first);
  return at != items_.end() && at->first == key ? at : items_.end();
}

const ContentHash& LocalHashes::at(const std::string& key) const {
  // A missing key stands at the end: the array's own at refuses it as a map's at would.
  return items_.at(static_cast<std::size_t>(find(key) - begin())).second;
}

// One merge walk over the sorted maps: each step takes the smallest key at any cursor, the
// facts of every cursor that stands on it, and moves those cursors on. No key is copied or
// looked up, and a key nobody changed is passed over before any decision is made.
std::vector<PathPlan> plan_path_actions(const LocalHashes& local, const FileMap& saved,
                                        std::span<const Manifest> manifests, const KeyFilter& filter,
                                        const std::string& own_device, const OwnPublications& own_published) {
  std::vector<Cursor> cursors;
  cursors.reserve(manifests.size());
  for (const Manifest& m : manifests) cursors.push_back({m.files.begin(), m.files.end()});
  std::vector<Cursor*> on_key;
  std::vector<const Entry*> remote;
  on_key.reserve(manifests.size());
  remote.reserve(manifests.size());
  auto local_it = local.begin();
  auto saved_it = saved.begin();

  std::vector<PathPlan> plans;
  for (;;) {
    const std::string* key = nullptr;
    bool local_on = false;
    bool saved_on = false;
    if (local_it != local.end()) {
      key = &local_it->first;
      local_on = true;
    }
    if (saved_it != saved.end()) {
      int order = key ? saved_it->first.compare(*key) : -1;
      if (order < 0) {
        key = &saved_it->first;
        local_on = false;
      }
      saved_on = order <= 0;
    }
    on_key.clear();
    for (Cursor& c : cursors) {
      if (c.at == c.end) continue;
      int order = key ? c.at->first.compare(*key) : -1;
      if (order < 0) {
        key = &c.at->first;
        local_on = saved_on = false;
        on_key.clear();
      }
      if (order <= 0) on_key.push_back(&c);
    }
    if (!key) break;

    if (filter(*key)) {
      remote.clear();
      for (const Cursor* c : on_key) remote.push_back(&c->at->second);
      KeyFacts facts{local_on ? &local_it->second : nullptr, saved_on ? &saved_it->second : nullptr, remote};
      if (!needs_nothing(facts)) {
        if (auto plan = plan_key(*key, facts, own_device, own_published)) plans.push_back(std::move(*plan));
      }
    }
    if (local_on) ++local_it;
    if (saved_on) ++saved_it;
    for (Cursor* c : on_key) ++c->at;
  }
  return plans;
}

}  // namespace drel::sync
