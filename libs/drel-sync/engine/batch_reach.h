#pragma once
// How far a batch got that the service died inside of, read from what the folder holds now.
// The folder takes a batch's writes in order, then its deletes in order: a file that holds
// what its step wrote shows that every step before it ran, and one that still holds what the
// step was to replace shows that no step after it did. A file changed since shows neither.
// A content the user could have put there without the batch shows only its own step: the
// bytes match, but nothing says the batch came that far.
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

// Whether the folder held a content somewhere before the batch, so that its user could have
// copied or restored it into a file the batch was to write.
using FolderHad = std::function<bool(const ContentHash& content)>;

// For each key of `batch` the folder is known to have taken (true) or not taken (false) its
// step; keys of neither kind are left out. A kept key's version was in the folder already.
// Besides `had`, an empty file and what any step was to replace count as the user's own.
std::map<std::string, bool> batch_reach(const std::vector<BatchStep>& batch, const FolderNow& now,
                                        const FolderHad& had = {});

}  // namespace drel::sync
