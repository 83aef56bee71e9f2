#pragma once
// Invariants of a library shared by several simulated devices: nothing readable in the
// store, every device holding the same synced files once edits stop, and every content a
// user still stands behind present somewhere (in a folder, as a conflict copy, or in a
// published manifest on its way to the other devices).
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drel-sync/engine/testing/device.h"
#include "drel-sync/net/storage_backend.h"

namespace drel::test {

// The store's keys and bytes contain none of the given texts.
::testing::AssertionResult nothing_readable(sync::StorageBackend& store, const std::vector<std::string>& secrets);

// Every device holds the same files (conflict copies aside) with the same contents.
::testing::AssertionResult converged(const std::vector<Device*>& devices);

// Every token appears in some device's folder (any file, copies included) or in a blob the
// newest manifests reference.
::testing::AssertionResult tokens_present(sync::StorageBackend& store, const sync::SecretKey& key,
                                          const std::vector<Device*>& devices, const std::set<std::string>& tokens);

}  // namespace drel::test
