#pragma once
// How far a batch got that the service died inside of, read from what the folder holds now.
// The folder takes a batch's writes in order, then its deletes in order: a file that holds
// what its step wrote shows that every step before it ran, and one that still holds what the
// step was to replace shows that no step after it did. A file changed since shows neither.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "drel-sync/engine/apply_journal.h"

namespace drel::sync {

// What the folder holds for a key now: none when that is not known (the scan could not see
// it), else its content hash, or none for no file.
using FolderNow = std::function<std::optional<std::optional<ContentHash>>(const std::string& key)>;

// For each key of `batch` the folder is known to have taken (true) or not taken (false) its
// step; keys of neither kind are left out. A kept key's version was in the folder already.
std::map<std::string, bool> batch_reach(const std::vector<BatchStep>& batch, const FolderNow& now);

}  // namespace drel::sync
