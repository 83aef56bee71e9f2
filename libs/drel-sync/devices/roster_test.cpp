/*
 * Checks how a roster is built from stored device folders and how a group's name is picked from
 * it. Records are stored under one derived key in an in-memory backend, then fetched back as
 * entries that each hold an id and either a record or the error that kept it from being read. A
 * gated backend also measures how many record reads overlap. The group name test needs no storage
 * and works on rosters built by hand.
 */
#include "drel-sync/devices/roster.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "backends/memory_backend.h"
#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/errors/testing/print_errors.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-utils/testing/expected.h"

namespace drel::sync {
namespace {

using test::MemoryBackend;
using test::StorageOp;

const SecretKey kKey = SecretKey::from(utils::Bytes(32, 9)).value();
// Must stay below kKey: within one file such constants are initialised in order of declaration.
const SecretKey kRecord = derive_subkey(kKey, SubkeyPurpose::DeviceRecord);

DeviceInfo info(std::string group, std::string group_name = {}, std::uint64_t at = 0) {
  return DeviceInfo{"n", "windows", "0.136.0", {"files"}, 1, std::move(group), std::move(group_name), at, 2};
}

void put(StorageBackend& backend, const std::string& id, const DeviceInfo& record) {
  // A failure here leaves only this helper, so the calling test carries on.
  ASSERT_HAS_VALUE(write_device_info(backend, kRecord, id, record));
}

std::vector<std::string> ids_of(const Roster& roster) {
  std::vector<std::string> ids;
  for (const auto& entry : roster) ids.push_back(entry.id);
  return ids;
}

TEST(Roster, TakesIdsFromDeviceFoldersOnlyOnceAndInByteOrder) {
  MemoryBackend backend;
  put(backend, "pc-b", info("pc-b"));
  backend.poke(manifest_key("pc-b", 3), utils::as_bytes("x"));
  backend.poke(manifest_key("pc-a", 1), utils::as_bytes("x"));  // manifests, no record
  // The first four names are refused as ids and "lonely" has no folder; only "9" counts, though it
  // holds neither a record nor a manifest.
  for (std::string key :
       std::vector<std::string>{"devices/Pc/info", "devices/-pc/info", "devices/pc-/info",
                                "devices/" + std::string(25, 'a') + "/info", "devices/lonely", "devices/9/x"}) {
    backend.poke(std::string(kStoreRoot) + "/" + key, utils::as_bytes("x"));
  }
  auto roster = fetch_device_list(backend, kRecord);
  ASSERT_HAS_VALUE(roster);
  EXPECT_EQ(ids_of(*roster), (std::vector<std::string>{"9", "pc-a", "pc-b"}));
  EXPECT_EQ((*roster)[1].info, std::unexpected(SyncError::local("该设备没有设备信息")));
  EXPECT_EQ((*roster)[2].info, info("pc-b"));
}

TEST(Roster, OnlyTheListingFailsIt) {
  MemoryBackend backend;
  put(backend, "pc-a", info("g"));
  backend.fail_next(StorageOp::Get, device_info_key("pc-a"), StorageError::transient("flaky"));
  auto roster = fetch_device_list(backend, kRecord);
  ASSERT_HAS_VALUE(roster);
  EXPECT_EQ((*roster)[0].info, std::unexpected(SyncError::from(StorageError::transient("flaky"))));

  backend.fail_next(StorageOp::List, devices_prefix(), StorageError::auth("denied"));
  EXPECT_EQ(fetch_device_list(backend, kRecord), std::unexpected(SyncError::from(StorageError::auth("denied"))));
}

// Record reads block until the whole batch is in flight, so a roster that reads fewer at a
// time would stall here and one that reads more would show a peak above eight.
class BatchGate : public MemoryBackend {
 public:
  explicit BatchGate(std::size_t total) : total_(total) {}
  StorageResult<std::optional<utils::Bytes>> get(std::string_view key) override {
    {
      std::unique_lock lock(mutex_);
      ++in_flight_;
      ++arrived_;
      peak_ = std::max(peak_, in_flight_);
      // Arrivals 1 to 8 wait for 8 and 9 to 16 for 16; arrival 17 gets min(17, 24) = 17 and goes
      // straight on.
      std::size_t batch_end = std::min(total_, ((arrived_ - 1) / 8 + 1) * 8);
      changed_.notify_all();
      // Waits on arrived_, which never falls, so a late waker still passes after others have left.
      // The time limit turns a stall into a failed check instead of a hang.
      if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return arrived_ >= batch_end; })) stalled_ = true;
    }
    // Runs with the mutex released, so reads can overlap while still counted in flight.
    auto got = MemoryBackend::get(key);
    std::lock_guard lock(mutex_);
    --in_flight_;
    return got;
  }
  std::size_t peak() const { return peak_; }
  bool stalled() const { return stalled_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Must equal the number of reads to come: set higher, the last batch would wait out the time
  // limit.
  std::size_t total_;
  std::size_t in_flight_ = 0, arrived_ = 0, peak_ = 0;
  bool stalled_ = false;
};

TEST(Roster, ReadsSeventeenRecordsInBatchesOfEightAndKeepsIdOrder) {
  BatchGate backend(17);
  std::vector<std::string> expected;
  for (int i = 0; i < 17; ++i) {
    std::string id = "dev-" + std::string(1, static_cast<char>('a' + i));
    expected.push_back(id);
    // The group repeats the id, so a record attached to the wrong entry shows up below.
    put(backend, id, info(id));
  }
  auto roster = fetch_device_list(backend, kRecord);
  ASSERT_HAS_VALUE(roster);
  EXPECT_FALSE(backend.stalled());
  EXPECT_EQ(backend.peak(), 8u);
  EXPECT_EQ(ids_of(*roster), expected);
  for (const auto& entry : *roster) EXPECT_EQ(entry.info, info(entry.id));
}

TEST(Roster, LatestGroupNameTakesTheNewestStampThenTheSmallestId) {
  Roster roster{{"a", info("g", "old", 5)},
                {"b", info("g", "tie-b", 9)},
                {"c", info("other", "elsewhere", 99)},
                {"d", std::unexpected(SyncError::local("x"))}};
  // Out of order on purpose: the smaller id wins a tie wherever it stands.
  roster.insert(roster.begin(), RosterEntry{"z", info("g", "tie-z", 9)});
  EXPECT_EQ(latest_group_name(roster, "g"), "tie-b");
  EXPECT_EQ(latest_group_name(roster, "other"), "elsewhere");
  EXPECT_EQ(latest_group_name(roster, "none"), std::nullopt);
  // An empty name is still an answer, unlike the nullopt of a group nobody is in.
  EXPECT_EQ(latest_group_name({{"a", info("g", "", 0)}}, "g"), "");
}

}  // namespace
}  // namespace drel::sync
