// Randomized check of the planning walk: on random inputs it makes exactly the plans of a
// straightforward reference that looks every key of the union up in every map and decides
// each key on its own, and it asks the filter about the same keys in the same order.
// DREL_PLAN_SEEDS=N runs N seeds instead of the default.
#include <cstdlib>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "drel-sync/engine/plan.h"
#include "drel-sync/engine/plan_key.h"

namespace drel::sync {
namespace {

std::uint32_t seed_count() {
  const char* count = std::getenv("DREL_PLAN_SEEDS");
  return count == nullptr ? 3000 : static_cast<std::uint32_t>(std::atoi(count));
}

// Few keys, hashes and devices, so that maps overlap and versions meet often. The keys mix
// mergeable kinds with plain files and sort in byte order (upper case, a NUL, a high byte).
const std::vector<std::string> kKeys = {"A", "a",   std::string("a\0b", 3), "a.toml", "a/b.dict.yaml", "a/b.txt",
                                        "b", "\xff"};
const std::vector<std::string> kHashes = {"h0", "h1", "h2", "h3"};
const std::vector<std::string> kDevices = {"me", "x", "y"};

struct Inputs {
  LocalHashes local;
  FileMap saved;
  std::vector<Manifest> manifests;
  std::optional<Manifest> own_published;
  std::set<std::string> refused;
};

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : random_(seed) {}

  Inputs inputs() {
    Inputs in;
    for (const std::string& key : kKeys) {
      if (chance(0.5)) in.local[key] = ContentHash::from_text(pick(kHashes));
      if (chance(0.5)) in.saved[key] = entry();
      if (chance(0.15)) in.refused.insert(key);
    }
    for (int m = std::uniform_int_distribution<int>(0, 4)(random_); m > 0; --m) in.manifests.push_back(manifest(in));
    if (chance(0.5)) in.own_published = manifest(in);
    return in;
  }

 private:
  bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
  const std::string& pick(const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random_)];
  }

  Entry entry() {
    Entry e;
    e.deleted = chance(0.25);
    if (!e.deleted) e.hash = ContentHash::from_text(pick(kHashes));
    if (chance(0.6)) e.base = ContentHash::from_text(pick(kHashes));
    for (int n = std::uniform_int_distribution<int>(0, 2)(random_); n > 0; --n)
      e.absorbed.push_back(ContentHash::from_text(pick(kHashes)));
    e.lamport = std::uniform_int_distribution<std::uint64_t>(0, 4)(random_);
    e.device = pick(kDevices);
    return e;
  }

  // A device's manifest: some keys hold the synced version itself, some the local content.
  Manifest manifest(const Inputs& in) {
    Manifest m{pick(kDevices), 1, 0, {}, "", ""};
    for (const std::string& key : kKeys) {
      if (!chance(0.5)) continue;
      Entry e = entry();
      if (auto saved = in.saved.find(key); saved != in.saved.end() && chance(0.3)) e = saved->second;
      if (auto local = in.local.find(key); local != in.local.end() && chance(0.2)) {
        e.deleted = false;
        e.hash = local->second;
      }
      m.files[key] = std::move(e);
    }
    return m;
  }

  std::mt19937 random_;
};

template <typename Map>
auto found(const Map& map, const std::string& key) -> decltype(&map.begin()->second) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

std::vector<PathPlan> reference(const Inputs& in, const KeyFilter& filter) {
  std::set<std::string> keys;
  for (const auto& [key, hash] : in.local) keys.emplace(key);
  for (const auto& [key, entry] : in.saved) keys.insert(key);
  for (const Manifest& m : in.manifests) {
    for (const auto& [key, entry] : m.files) keys.insert(key);
  }
  std::vector<PathPlan> plans;
  for (const std::string& key : keys) {
    if (!filter(key)) continue;
    std::vector<const Entry*> remote;
    std::vector<const std::string*> holders;
    for (const Manifest& m : in.manifests) {
      if (const Entry* e = found(m.files, key)) {
        remote.push_back(e);
        holders.push_back(&m.device);
      }
    }
    KeyFacts facts{found(in.local, key), found(in.saved, key), remote, holders};
    const Manifest* own = in.own_published ? &*in.own_published : nullptr;
    if (auto plan = plan_key(key, facts, "me", {own})) plans.push_back(std::move(*plan));
  }
  return plans;
}

TEST(PlanWalk, MatchesTheKeyByKeyReference) {
  std::set<PathAction> seen;
  for (std::uint32_t seed = 1; seed <= seed_count(); ++seed) {
    Inputs in = Generator(seed).inputs();
    std::vector<std::string> asked_walk, asked_reference;
    auto filter_logging = [&](std::vector<std::string>& asked) {
      return KeyFilter([&in, &asked](const std::string& key) {
        asked.push_back(key);
        return !in.refused.contains(key);
      });
    };
    auto walked = plan_path_actions(in.local, in.saved, in.manifests, filter_logging(asked_walk), "me",
                                    {in.own_published ? &*in.own_published : nullptr});
    auto expected = reference(in, filter_logging(asked_reference));
    ASSERT_EQ(walked, expected) << "seed " << seed;
    ASSERT_EQ(asked_walk, asked_reference) << "seed " << seed;
    for (const PathPlan& plan : walked) seen.insert(plan.action);
  }
  // The inputs are varied enough to reach every kind of decision.
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace drel::sync
