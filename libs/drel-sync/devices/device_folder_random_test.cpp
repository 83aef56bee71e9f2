// Randomized checks of a device folder: whose publications a folder holds, and deleting a
// folder in its order even when a deletion fails half-way. DREL_DEVICE_SEEDS=N runs N seeds
// instead of the default few.
#include <algorithm>
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "backends/memory_backend.h"
#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/devices/device_folder.h"
#include "drel-sync/errors/testing/print_errors.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/manifest.h"
#include "drel-utils/testing/expected.h"

namespace drel::sync {
namespace {

using test::LoggedOp;
using test::MemoryBackend;
using test::StorageOp;

const SecretKey kFiles = derive_subkey(SecretKey::from(utils::Bytes(32, 8)).value(), SubkeyPurpose::Files);

std::uint32_t seed_count() {
  const char* count = std::getenv("DREL_DEVICE_SEEDS");
  return count == nullptr ? 40 : static_cast<std::uint32_t>(std::atoi(count));
}

std::string nonce_of(std::uint64_t chain, std::uint64_t gen) {
  std::string text = std::to_string(chain) + "n" + std::to_string(gen) + "x";
  return text + std::string(32 - text.size(), '0');
}

// A device published generations 1..n, each naming the one before. Its state was saved
// after generation k; the store still holds generations m..n. The folder is provably its
// own exactly when the stored chain reaches back to the saved generation or the one after.
TEST(DeviceFolderRandom, OwnChainsAreRecognisedAndStrangersAreNot) {
  for (std::uint32_t seed = 1; seed <= seed_count(); ++seed) {
    std::mt19937 random(seed);
    const std::uint64_t n = 1 + random() % 12;
    const std::uint64_t k = 1 + random() % n;
    const std::uint64_t m = 1 + random() % n;
    const bool stranger = random() % 4 == 0;
    MemoryBackend store;
    const std::uint64_t chain = stranger ? 2 : 1;
    for (std::uint64_t gen = m; gen <= n; ++gen) {
      Manifest manifest{
          .device = "pc", .gen = gen, .nonce = nonce_of(chain, gen), .prev = gen == 1 ? "" : nonce_of(chain, gen - 1)};
      store.poke(manifest_key("pc", gen), seal_manifest(manifest, kFiles));
    }
    if (random() % 2 == 0) store.poke(device_info_key("pc"), utils::as_bytes("record"));
    const OwnPublication own{kFiles, nonce_of(1, k), k};
    const bool ours = !stranger && m <= k + 1;
    auto in_use = device_id_in_use(store, "pc", own);
    ASSERT_HAS_VALUE(in_use);
    EXPECT_EQ(*in_use, !ours) << "seed " << seed << " n=" << n << " k=" << k << " m=" << m;
  }
}

TEST(DeviceFolderRandom, DeletionKeepsItsOrderAndARepeatFinishesIt) {
  for (std::uint32_t seed = 1; seed <= seed_count(); ++seed) {
    std::mt19937 random(seed);
    MemoryBackend store;
    std::vector<std::uint64_t> gens;
    for (std::uint32_t i = random() % 8; i > 0; --i)
      gens.push_back(random() % 3 == 0 ? random() % 20 : random() % 2000);
    std::ranges::sort(gens);
    gens.erase(std::unique(gens.begin(), gens.end()), gens.end());
    std::vector<std::string> others;
    for (std::uint32_t i = random() % 4; i > 0; --i) {
      others.push_back(device_prefix("pc") + "x" + std::to_string(random() % 100));
    }
    if (random() % 2 == 0) others.push_back(device_info_key("pc"));
    std::ranges::sort(others);
    others.erase(std::unique(others.begin(), others.end()), others.end());
    for (std::uint64_t gen : gens) store.poke(manifest_key("pc", gen), utils::as_bytes("m"));
    for (const std::string& key : others) store.poke(key, utils::as_bytes("o"));
    store.poke(device_info_key("pc-2"), utils::as_bytes("neighbour"));

    std::vector<std::string> expected;
    for (std::uint64_t gen : gens) expected.push_back(manifest_key("pc", gen));
    expected.insert(expected.end(), others.begin(), others.end());

    // One deletion may fail; everything before it stays deleted, a repeat deletes the rest.
    std::optional<std::size_t> failing;
    if (!expected.empty() && random() % 2 == 0) {
      failing = random() % expected.size();
      store.fail_next(StorageOp::Remove, expected[*failing], StorageError::transient("t"));
    }
    auto first = delete_device_objects(store, "pc");
    EXPECT_EQ(first.has_value(), !failing) << "seed " << seed;
    if (failing) {
      ASSERT_HAS_VALUE(delete_device_objects(store, "pc")) << "seed " << seed;
    } else {
      EXPECT_EQ(*first, expected.size()) << "seed " << seed;
    }
    std::vector<std::string> removed;
    for (const LoggedOp& op : store.log()) {
      if (op.op == StorageOp::Remove && (removed.empty() || removed.back() != op.key)) removed.push_back(op.key);
    }
    // The repeat starts again where the failure stopped.
    EXPECT_EQ(removed, expected) << "seed " << seed;
    EXPECT_EQ(store.keys(), (std::vector<std::string>{device_info_key("pc-2")})) << "seed " << seed;
  }
}

}  // namespace
}  // namespace drel::sync
