#pragma once
// The decision for one file key, from everything known about it: the local content, the
// version this device last synced, and each device's entry. The planner gathers these facts
// in one walk over the sorted maps; the decision itself never looks anything up by key
// except in this device's own publication.
#include <optional>
#include <span>
#include <string>

#include "drel-sync/engine/plan.h"

namespace drel::sync {

struct KeyFacts {
  const ContentHash* local = nullptr;         // hash of the local file, when there is one
  const Entry* saved = nullptr;               // the version this device last synced
  std::span<const Entry* const> remote = {};  // each device's entry that has the key, in manifest order
  // The device whose manifest holds each entry of `remote` (none where not known). An entry in
  // its author's manifest is the one that author wrote; a copy in another device's may name
  // another base.
  std::span<const std::string* const> holders = {};
};

// True when the key needs no plan for certain: the local file still holds the synced version
// (or neither exists) and no device holds a newer version with other content. Cheap, and
// never true when plan_key would return a plan.
bool needs_nothing(const KeyFacts& facts);

std::optional<PathPlan> plan_key(const std::string& key, const KeyFacts& facts, const std::string& own_device,
                                 const OwnPublications& own_published);

}  // namespace drel::sync
