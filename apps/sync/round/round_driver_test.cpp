/*
 * Runs drive_round against an in-memory store and user folder, then checks the returned result,
 * the store's operation log and the captured log text. The fixture's job() builds a ready RoundJob
 * from shared members, a test adjusts its fields, and the round reaches the shared store through a
 * backend made by the job's factory. Store, folder and saved state live in the fixture, so later
 * rounds of a test meet what earlier ones left. Only run() carries the device state forward; a
 * test that calls drive_round itself leaves saved_ as it was.
 */
#include "sync/round/round_driver.h"

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "backends/memory_backend.h"
#include "backends/memory_local_store.h"
#include "drel-sync/crypto/subkeys.h"
#include "drel-sync/devices/device_info.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/remote/header.h"
#include "drel-sync/remote/meta.h"
#include "drel-utils/log.h"
#include "drel-utils/sha256.h"

namespace drel::sync_service {
namespace {

using sync::StorageError;
using test::MemoryBackend;
using test::StorageOp;

// Goes into both options.now and the job's own now, so retry times can be checked to the second.
constexpr std::uint64_t kNow = 1'700'000'000;

// Byte i is seed * 31 + i, cut to eight bits: seed 1 gives 31, 32, up to 62. The same seed gives
// the same key, which the fixture relies on when it initialises the store and fills the jobs
// separately.
sync::SecretKey key_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return sync::SecretKey(bytes);
}

// Hands the round a backend that is really the test's shared store; it can also answer an
// account status, as the vendor's service does.
class BorrowedBackend final : public sync::StorageBackend {
 public:
  // The store is held by reference and must outlive the round; the account status is the adapter's
  // own copy.
  BorrowedBackend(MemoryBackend& store, std::optional<sync::AccountUsage> account)
      : store_(store), account_(std::move(account)) {}
  // Plain forwarding keeps the operation log, the counts and the injected failures of the shared
  // store valid for what the round does through this adapter.
  sync::StorageResult<std::vector<sync::ObjectEntry>> list(std::string_view p) override { return store_.list(p); }
  sync::StorageResult<std::optional<utils::Bytes>> get(std::string_view k) override { return store_.get(k); }
  sync::StorageResult<void> put(std::string_view k, utils::ByteView b) override { return store_.put(k, b); }
  sync::StorageResult<void> remove(std::string_view k) override { return store_.remove(k); }
  sync::StorageResult<std::optional<sync::ObjectEntry>> stat(std::string_view k) override { return store_.stat(k); }
  sync::StorageResult<void> probe() override { return store_.probe(); }
  // Answered without touching the store, so an account query leaves no entry in its log. An empty
  // value is a successful answer without a status, not an error.
  sync::StorageResult<std::optional<sync::AccountUsage>> account_usage() override { return account_; }

 private:
  MemoryBackend& store_;
  std::optional<sync::AccountUsage> account_;
};

class Driver : public ::testing::Test {
 protected:
  Driver() {
    // The sink captures this fixture, so the destructor has to take it out again before log_ is
    // gone.
    utils::set_stderr_sink_for_tests([this](std::string_view bytes) { log_ += bytes; });
    EXPECT_TRUE(sync::init_remote_store(store_, key_of(1)));
    // Initialising the store writes to it; clearing the log afterwards lets a test claim that a
    // round did nothing by finding the log empty.
    store_.clear_log();
  }
  ~Driver() override { utils::set_stderr_sink_for_tests({}); }

  // Each call starts from saved_ as it is at that moment, so a job made before an earlier round
  // has been saved would carry the older state. The job gets its own cancel flag but shares
  // folder_ with the others.
  RoundJob job() {
    RoundJob j;
    j.state = saved_;
    j.settings.interval_min = 15;
    j.secret = "pw";
    j.options.group = "pc-a";
    j.options.now = kNow;
    j.options.run_gc = true;
    j.store = folder_;
    // The counter shows that the listing also takes place in rounds that never reach the engine.
    j.list_conflicts = [this] {
      ++conflict_listings_;
      return std::vector<std::string>{"x.conflict-pc-b-1.yaml"};
    };
    // Accepts one secret only; any other gives the error text that a round with an unbuildable
    // backend has to report. account_ is read when the factory is called, not when the job is
    // made.
    j.backend_factory = std::make_shared<const BackendFactory>(
        [this](const ipc::SyncSettings&, const std::string& secret) -> sync::BackendOrText {
          if (secret != "pw") return std::unexpected(std::string("wrong secret"));
          return std::make_unique<BorrowedBackend>(store_, account_);
        });
    j.now = kNow;
    j.key = key_of(1);
    return j;
  }

  MemoryBackend store_;
  std::shared_ptr<test::MemoryLocalStore> folder_ = std::make_shared<test::MemoryLocalStore>();
  std::optional<sync::AccountUsage> account_;
  int conflict_listings_ = 0;
  // This device's state between rounds (a later round of a fresh state would meet its own
  // manifest as another installation's).
  SyncState saved_ = [] {
    SyncState s = new_sync_state("pc-a", IdSource::Name);
    s.identity_confirmed = true;
    return s;
  }();
  // For rounds expected to get as far as an engine outcome, which includes a skipped one. The
  // state is saved even when that expectation fails, since EXPECT_TRUE does not end the function.
  RoundResult run(RoundJob& j) {
    RoundResult r = drive_round(j);
    EXPECT_TRUE(std::holds_alternative<sync::RoundOutcome>(r.outcome)) << log_;
    saved_ = r.state;
    return r;
  }
  std::string log_;
};

// A first publication from a fresh state: the generation becomes 1, the one file is recorded in
// the state, and the retry state equals a default one. The conflict list must arrive exactly as
// the lister returned it.
TEST_F(Driver, ARoundUploadsAndReportsUserFolderPaths) {
  folder_->set("default.custom.yaml", "a: 1\n");
  RoundJob j = job();
  RoundResult r = drive_round(j);
  const auto* outcome = std::get_if<sync::RoundOutcome>(&r.outcome);
  ASSERT_TRUE(outcome) << log_;
  EXPECT_FALSE(outcome->skipped);
  EXPECT_EQ(outcome->uploaded, std::vector<std::string>{"default.custom.yaml"});
  EXPECT_EQ(r.state.gen, 1u);
  EXPECT_EQ(r.state.files.size(), 1u);
  EXPECT_EQ(r.state.retry, RetryState{});
  EXPECT_EQ(r.conflict_copies, std::vector<std::string>{"x.conflict-pc-b-1.yaml"});
  EXPECT_EQ(r.round_time, kNow);
}

// The state of a round that went to its end is lost (the service died before saving it): the
// record the round left in the state folder tells the next round what the folder holds, so
// the file is not taken for a new local version.
TEST_F(Driver, ARoundGoesOnFromTheRecordOfOneWhoseStateWasLost) {
  std::string pattern = (std::filesystem::temp_directory_path() / "driver-state-XXXXXX").string();
  // mkdtemp replaces the X characters inside the string itself, so from here on pattern is the
  // path of the directory made.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  folder_->set("default.custom.yaml", "a: 1\n");
  RoundJob lost = job();
  lost.spill_folder = pattern;
  ASSERT_TRUE(std::holds_alternative<sync::RoundOutcome>(drive_round(lost).outcome)) << log_;

  // drive_round was called directly above, so saved_ never received the first round's state. This
  // job therefore starts as fresh as the lost one did, with only the state folder and the store
  // remembering that round.
  RoundJob next = job();
  next.spill_folder = pattern;
  RoundResult r = drive_round(next);
  std::filesystem::remove_all(pattern);
  const auto* outcome = std::get_if<sync::RoundOutcome>(&r.outcome);
  ASSERT_TRUE(outcome) << log_;
  // Nothing uploaded although the state began without the file, while the new state lists it: both
  // facts must come from the record.
  EXPECT_TRUE(outcome->uploaded.empty());
  EXPECT_EQ(r.state.files.size(), 1u);
}

// What the last complete collection saw is kept in the state folder, so that later rounds,
// in this process or the next, leave the blobs unlisted while a collection could delete
// nothing; a record that cannot be read only brings the complete collection back.
TEST_F(Driver, TheLastCollectionIsRememberedInTheStateFolder) {
  std::string pattern = (std::filesystem::temp_directory_path() / "driver-state-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  folder_->set("default.custom.yaml", "a: 1\n");
  // Moves both clocks of the job together and goes through run(), so each round continues from the
  // state of the one before.
  auto round_at = [&](std::uint64_t now) {
    RoundJob j = job();
    j.spill_folder = pattern;
    j.options.now = now;
    j.now = now;
    run(j);
  };
  round_at(kNow);
  const std::filesystem::path memo = std::filesystem::path(pattern) / "collection-record";
  EXPECT_TRUE(std::filesystem::exists(memo));
  // The count is taken after the first round and used as a base: the second round must add no blob
  // listing, and the third, after the record is damaged, exactly one.
  const std::size_t listings = store_.count(StorageOp::List, sync::blobs_prefix());
  round_at(kNow + 60);
  EXPECT_EQ(store_.count(StorageOp::List, sync::blobs_prefix()), listings);
  // Cutting the file to three bytes leaves it present but unreadable. The round must still reach
  // its outcome, which run() checks.
  std::filesystem::resize_file(memo, 3);
  round_at(kNow + 120);
  EXPECT_EQ(store_.count(StorageOp::List, sync::blobs_prefix()), listings + 1);
  std::filesystem::remove_all(pattern);
}

// This device's publication, as the store showed it after the round that put it, is kept in
// the state folder: a process started anew reads nothing of it back in a quiet round, and one
// whose record cannot be read confirms it as before.
TEST_F(Driver, TheOwnPublicationIsRememberedInTheStateFolder) {
  std::string pattern = (std::filesystem::temp_directory_path() / "driver-state-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path record = std::filesystem::path(pattern) / "publication-record";
  folder_->set("default.custom.yaml", "a: 1\n");
  // Imitates a restart: the memo is read from the file each time instead of passing on the pointer
  // of the round before. The device state does carry over through saved_, so only the memo's
  // origin differs from a later round in one process.
  auto round_in_new_process = [&] {
    RoundJob j = job();
    j.spill_folder = pattern;
    j.own_publication =
        std::make_shared<std::optional<sync::OwnPublicationMemo>>(sync::read_own_publication_memo(record));
    j.confirm_own_publication = true;  // a new process's first round
    run(j);
    // The round updates the memo through the shared pointer, so this is its value after the round,
    // not the one read from the file.
    return *j.own_publication;
  };
  const std::optional<sync::OwnPublicationMemo> published = round_in_new_process();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->gen, 1u);
  EXPECT_EQ(sync::read_own_publication_memo(record), published);
  // No file changes in this test, so generation 1 stays the current publication and this one key
  // is enough to count reads of the own manifest.
  const std::string own = sync::manifest_key("pc-a", 1);
  store_.clear_log();
  EXPECT_EQ(round_in_new_process(), published);
  EXPECT_EQ(store_.count(StorageOp::Get, own), 0u);

  std::filesystem::resize_file(record, 3);
  // With the record cut short, the round has to fetch the manifest once to confirm it. It ends
  // with the same memo and writes the record again, so the damage costs one read and does not
  // last.
  EXPECT_EQ(round_in_new_process(), published);
  EXPECT_EQ(store_.count(StorageOp::Get, own), 1u);
  EXPECT_EQ(sync::read_own_publication_memo(record), published);
  std::filesystem::remove_all(pattern);
}

// The contents of files merged three-way that a round publishes are kept in the state
// folder, by content hash, for merges whose base the store no longer has.
TEST_F(Driver, PublishedDictionariesAreKeptInTheStateFolder) {
  std::string pattern = (std::filesystem::temp_directory_path() / "driver-state-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string rows = "---\nname: u\n...\nx\tx\t1\n";
  folder_->set("u.dict.yaml", rows);
  folder_->set("notes.txt", "plain");
  RoundJob j = job();
  j.spill_folder = pattern;
  run(j);
  const std::filesystem::path kept = std::filesystem::path(pattern) / "merge-bases";
  EXPECT_TRUE(std::filesystem::exists(kept / utils::sha256_hex(utils::as_bytes(rows))));
  // The plain text file is the counterexample: it lies in the same folder during the same round,
  // yet no entry may exist under its content hash.
  EXPECT_FALSE(std::filesystem::exists(kept / utils::sha256_hex(utils::as_bytes(std::string("plain")))));
  std::filesystem::remove_all(pattern);
}

// The factory's text must reach the result unchanged. The store log stays empty because no backend
// existed, but the conflict copies are still listed once.
TEST_F(Driver, ABackendThatCannotBeBuiltEndsTheRoundUnstarted) {
  RoundJob j = job();
  j.secret = "other";
  RoundResult r = drive_round(j);
  ASSERT_TRUE(std::holds_alternative<RoundNotStarted>(r.outcome));
  EXPECT_EQ(std::get<RoundNotStarted>(r.outcome).text, "wrong secret");
  EXPECT_EQ(conflict_listings_, 1);
  EXPECT_TRUE(store_.log().empty());
}

// Usage accounting and the format check are both marked due, so their missing results come from
// the halt and not from the schedule. The refused round still counts as a failure, and the empty
// store log shows that it was refused before any request.
TEST_F(Driver, AHaltKeepsTheEngineAndTheOptionalPartsFromRunning) {
  folder_->set("a.yaml", "x");
  RoundJob j = job();
  j.state.retry.halted = Halt::error("认证失败");
  j.usage_library = "tok";
  j.key_check_token = "tok";
  RoundResult r = drive_round(j);
  ASSERT_TRUE(std::holds_alternative<RoundFailed>(r.outcome));
  EXPECT_EQ(std::get<RoundFailed>(r.outcome).error.kind, sync::SyncError::Kind::Halted);
  EXPECT_EQ(r.state.retry.failures, 1u);
  EXPECT_FALSE(r.usage);
  EXPECT_FALSE(r.format_level);
  EXPECT_TRUE(store_.log().empty());
  EXPECT_EQ(conflict_listings_, 1);
}

// The retry time lies one second ahead, the smallest wait that still holds a round back. Skipping
// is an outcome, not a failure, and leaves that time untouched; the forced round runs at the same
// moment and its success sets the time to 0.
TEST_F(Driver, AnAutomaticRoundWaitsOutTheBackoffARequestedOneDoesNot) {
  folder_->set("a.yaml", "x");
  RoundJob waiting = job();
  waiting.state.retry.next_at = kNow + 1;
  RoundResult r = drive_round(waiting);
  ASSERT_TRUE(std::holds_alternative<sync::RoundOutcome>(r.outcome));
  EXPECT_TRUE(std::get<sync::RoundOutcome>(r.outcome).skipped);
  EXPECT_TRUE(store_.log().empty());
  EXPECT_EQ(r.state.retry.next_at, kNow + 1);

  RoundJob forced = job();
  forced.state.retry.next_at = kNow + 1;
  forced.options.forced = true;
  r = drive_round(forced);
  ASSERT_TRUE(std::holds_alternative<sync::RoundOutcome>(r.outcome));
  EXPECT_FALSE(std::get<sync::RoundOutcome>(r.outcome).skipped);
  EXPECT_EQ(r.state.retry.next_at, 0u);
}

TEST_F(Driver, AStoreFailureIsCountedAndBacksOff) {
  folder_->set("a.yaml", "x");
  RoundJob j = job();
  j.state.retry.failures = 2;
  store_.fail_next(StorageOp::List, "", StorageError::transient("连接超时"), -1);
  RoundResult r = drive_round(j);
  ASSERT_TRUE(std::holds_alternative<RoundFailed>(r.outcome));
  EXPECT_EQ(r.state.retry.failures, 3u);
  // The count goes from 2 to 3, and the delay agrees with backoff_delay_secs(3, 15): 30 << 2 is
  // 120 seconds, below both the 900 of the interval and the cap of 1800.
  EXPECT_EQ(r.state.retry.next_at, kNow + 120);
  EXPECT_FALSE(r.state.retry.halted);
}

// A request the cancel flag stopped is no failure of the store: the retry state stays as the
// round found it.
TEST_F(Driver, ARoundTheCancelFlagStoppedCountsNoFailure) {
  folder_->set("a.yaml", "x");
  RoundJob j = job();
  j.state.retry.failures = 2;
  // One second in the past, so the round is not skipped and does reach the listing. The values are
  // set away from their defaults so that a reset would show up as clearly as an added failure.
  j.state.retry.next_at = kNow - 1;
  j.state.retry.last_error = "后端: transient: 连接超时";
  const RetryState before = j.state.retry;
  store_.fail_next(StorageOp::List, "", StorageError::cancelled("S3 list"), -1);
  RoundResult r = drive_round(j);
  EXPECT_TRUE(std::holds_alternative<RoundStopped>(r.outcome)) << r.outcome.index();
  EXPECT_EQ(r.state.retry, before);
}

// drive_round takes the job by reference and writes its decisions into the options, which is why
// they can be read from the job afterwards. 95 of 100 is past the 90 % mark; in the second round
// 10 of 100 is not, which leaves the full-store mark as the only cause.
TEST_F(Driver, TheAccountStatusDecidesUrgentCollectionAndActivity) {
  account_ = sync::AccountUsage{95, 100, "active"};
  RoundJob j = job();
  RoundResult r = drive_round(j);
  EXPECT_TRUE(j.options.urgent_gc);
  EXPECT_FALSE(j.options.account_not_active);
  EXPECT_EQ(r.account, account_);

  account_ = sync::AccountUsage{10, 100, "read_only"};
  RoundJob inactive = job();
  inactive.state.quota_hit = true;
  r = drive_round(inactive);
  EXPECT_TRUE(inactive.options.account_not_active);
  EXPECT_TRUE(inactive.options.urgent_gc);  // the full-store mark alone asks for it
  EXPECT_TRUE(r.state.quota_hit);           // and an inactive account keeps it
}

TEST_F(Driver, UsageIsAccountedWhenDueAndNotAfterCancel) {
  folder_->set("a.yaml", "x");
  RoundJob j = job();
  j.usage_library = "tok";
  RoundResult r = drive_round(j);
  ASSERT_TRUE(r.usage) << log_;
  EXPECT_EQ(r.usage_library, "tok");
  EXPECT_GT(r.usage->total, 0u);

  RoundJob cancelled = job();
  cancelled.usage_library = "tok";
  // Set before the round starts. The flag belongs to this job alone, and the check is only that
  // the accounting due in it gives no result.
  cancelled.cancel->store(true);
  r = drive_round(cancelled);
  EXPECT_FALSE(r.usage);
}

// Four rounds over one store: no record yet, record present, a forced rewrite, and a forced
// rewrite under a read-only account, where the account wins. run() is needed so that each round
// continues the publication of the one before.
TEST_F(Driver, TheDeviceRecordIsWrittenWhenMissingOrForced) {
  const std::string info_key = sync::device_info_key("pc-a");
  RoundJob first = job();
  first.device_info.name = "书房";
  RoundResult r = run(first);
  ASSERT_TRUE(r.published_device) << log_;
  EXPECT_EQ(r.published_device->name, "书房");
  ASSERT_TRUE(store_.get(info_key).value());

  store_.clear_log();
  // device_info keeps its default here and so differs from the stored name; a difference alone
  // does not cause a write.
  RoundJob again = job();
  r = run(again);
  EXPECT_FALSE(r.published_device);
  // The result only says what the round reported. The log is searched as well, to prove that no
  // write to the record's key took place.
  for (const auto& op : store_.log()) EXPECT_FALSE(op.op == StorageOp::Put && op.key == info_key);

  RoundJob forced = job();
  forced.force_device_record = true;
  forced.device_info.name = "新名字";
  r = run(forced);
  ASSERT_TRUE(r.published_device);
  EXPECT_EQ(r.published_device->name, "新名字");

  account_ = sync::AccountUsage{1, 100, "read_only"};
  RoundJob inactive = job();
  inactive.force_device_record = true;
  r = run(inactive);
  EXPECT_FALSE(r.published_device);
}

TEST_F(Driver, RetiredIdsAreDeletedOnlyWhileTheirLastPublicationIsOurs) {
  // Two former ids of this device that published once each.
  auto publish_as = [&](const std::string& id) {
    RoundJob j = job();
    j.state = new_sync_state(id, IdSource::Name);
    j.options.group = "pc-a";
    j.force_device_record = true;
    RoundResult r = drive_round(j);
    EXPECT_TRUE(std::holds_alternative<sync::RoundOutcome>(r.outcome)) << log_;
    return RetiredId{id, r.state.last_nonce, r.state.gen};
  };
  RetiredId old_one = publish_as("old-one");
  RetiredId taken = publish_as("taken");
  taken.nonce = "someone-else";  // another installation published under it since
  // Makes sure there is something to delete; otherwise the empty listing after the round would
  // prove nothing.
  ASSERT_FALSE(store_.list(sync::device_prefix("old-one")).value().empty());

  RoundJob j = job();
  // Three cases in one list: a matching nonce, a nonce that no longer matches, and the id this
  // device is using now. All three entries leave the list, but only the first is checked to lose
  // its objects.
  j.state.retired_ids = {old_one, taken, RetiredId{"pc-a", "", 0}};
  RoundResult r = drive_round(j);
  EXPECT_TRUE(r.state.retired_ids.empty());
  EXPECT_TRUE(store_.list(sync::device_prefix("old-one")).value().empty());
  EXPECT_FALSE(store_.list(sync::device_prefix("taken")).value().empty());
  EXPECT_NE(log_.find("已删除旧设备号 old-one"), std::string::npos) << log_;
  EXPECT_NE(log_.find("旧设备号 taken 已被别处继续使用，不删除"), std::string::npos);

  // A listing that fails keeps the entry for a later round.
  RoundJob later = job();
  later.state.retired_ids = {RetiredId{"gone", "n", 3}};
  store_.fail_next(StorageOp::List, sync::device_prefix("gone"), StorageError::transient("超时"));
  r = drive_round(later);
  EXPECT_EQ(r.state.retired_ids.size(), 1u);
  EXPECT_NE(log_.find("删除旧设备号 gone 失败: "), std::string::npos);
}

// Three rounds over one library: held back by the old device, raised once that device's record is
// gone, then found current. Each needs the key-check token set again, because job() leaves it
// empty and the check is then not due.
TEST_F(Driver, FormatLevelsAreRaisedUnlessAnotherDeviceIsOld) {
  // A library written by an older program: levels 1.
  auto meta = sync::read_meta(store_).value();
  meta.read_level = 1;
  meta.write_level = 1;
  ASSERT_TRUE(store_.put(sync::meta_key(), utils::as_bytes(sync::meta_to_json(meta))));

  // An old device with a record of level 1.
  sync::DeviceInfo old_record;
  old_record.name = "旧电脑";
  old_record.level = 1;
  // The record is written under the subkey derived from the same master key the job carries, as
  // the round needs to read its level.
  ASSERT_TRUE(sync::write_device_info(store_, sync::derive_subkey(key_of(1), sync::SubkeyPurpose::DeviceRecord),
                                      "old-pc", old_record));
  RoundJob j = job();
  j.key_check_token = "tok";
  RoundResult r = run(j);
  ASSERT_TRUE(r.format_level) << log_;
  EXPECT_EQ(r.format_level->token, "tok");
  ASSERT_TRUE(std::holds_alternative<FormatHeldBack>(r.format_level->outcome));
  EXPECT_EQ(std::get<FormatHeldBack>(r.format_level->outcome).devices, std::vector<std::string>{"old-pc"});

  // Removing the record is enough to clear the obstacle: the next check raises the level with
  // nothing else changed in the store by the test.
  ASSERT_TRUE(store_.remove(sync::device_info_key("old-pc")));
  RoundJob again = job();
  again.key_check_token = "tok";
  r = run(again);
  ASSERT_TRUE(r.format_level);
  ASSERT_TRUE(std::holds_alternative<FormatRaised>(r.format_level->outcome)) << log_;
  EXPECT_EQ(sync::read_meta(store_).value().write_level, 2u);

  RoundJob current = job();
  current.key_check_token = "tok";
  r = run(current);
  ASSERT_TRUE(r.format_level);
  EXPECT_TRUE(std::holds_alternative<FormatCurrent>(r.format_level->outcome));
}

// Records what the driver asks of the learning part and answers as told.
class ScriptedLearning final : public LearningSteps {
 public:
  // Kept outside the steps object because the job owns that object; the test's own counters can be
  // read whatever the round does with it.
  struct Seen {
    int prepared = 0;
    int ran = 0;
    bool publish_blocked = false;
  };
  ScriptedLearning(Seen& seen, std::expected<LearnPreparation, std::string> preparation, sync::LearnReport report)
      : seen_(seen), preparation_(std::move(preparation)), report_(std::move(report)) {}
  std::expected<LearnPreparation, std::string> prepare(sync::StorageBackend&, const sync::LearnContext& context,
                                                       const sync::SecretKey&) override {
    ++seen_.prepared;
    // Overwritten by each call, so it tells the access of the last preparation only.
    seen_.publish_blocked = context.access == sync::LearnAccess::ReceiveOnly;
    return preparation_;
  }
  std::expected<sync::LearnReport, std::string> run_round(sync::StorageBackend&, const sync::LearnContext&,
                                                          const sync::SecretKey&) override {
    ++seen_.ran;
    return report_;
  }

 private:
  Seen& seen_;
  std::expected<LearnPreparation, std::string> preparation_;
  sync::LearnReport report_;
};

// The report names three peers. pc-a is this device and pc-b has a record written below, so only
// gone-pc, which has none, counts as removed. The report's first list holds messages, which must
// appear in the log behind their prefix.
TEST_F(Driver, TheLearningPartRunsAfterTheFilesAndFindsRemovedPeers) {
  ScriptedLearning::Seen seen;
  RoundJob j = job();
  j.learning = sync::LearnContext{.library = "tok"};
  j.learning_steps = std::make_unique<ScriptedLearning>(seen, LearnPreparation::Prepared,
                                                        sync::LearnReport{{"镜像旧了"}, {"pc-a", "gone-pc", "pc-b"}});
  sync::DeviceInfo other;
  other.name = "B";
  ASSERT_TRUE(sync::write_device_info(store_, sync::derive_subkey(key_of(1), sync::SubkeyPurpose::DeviceRecord), "pc-b",
                                      other));
  RoundResult r = drive_round(j);
  EXPECT_EQ(seen.prepared, 1);
  EXPECT_EQ(seen.ran, 1);
  EXPECT_FALSE(seen.publish_blocked);
  EXPECT_TRUE(std::holds_alternative<LearnSucceeded>(r.learning));
  EXPECT_EQ(r.removed_devices, std::vector<std::string>{"gone-pc"});
  EXPECT_NE(log_.find("学习数据: 镜像旧了"), std::string::npos);
}

TEST_F(Driver, ANewerStoreFormatKeepsLearningDataOutOrReceiveOnly) {
  auto meta = sync::read_meta(store_).value();
  // Raising only the write level leaves the library readable: learning is still prepared, but with
  // receive-only access.
  meta.write_level = 3;
  ASSERT_TRUE(store_.put(sync::meta_key(), utils::as_bytes(sync::meta_to_json(meta))));
  ScriptedLearning::Seen seen;
  RoundJob j = job();
  j.learning = sync::LearnContext{.library = "tok"};
  j.learning_steps = std::make_unique<ScriptedLearning>(seen, LearnPreparation::Prepared, sync::LearnReport{});
  drive_round(j);
  EXPECT_EQ(seen.prepared, 1);
  EXPECT_TRUE(seen.publish_blocked);

  // meta still holds write level 3 from above, so now both levels are too new. The learning part
  // is not even prepared and is reported as not run, not as failed.
  meta.read_level = 3;
  ASSERT_TRUE(store_.put(sync::meta_key(), utils::as_bytes(sync::meta_to_json(meta))));
  ScriptedLearning::Seen skipped;
  RoundJob k = job();
  k.learning = sync::LearnContext{.library = "tok"};
  k.learning_steps = std::make_unique<ScriptedLearning>(skipped, LearnPreparation::Prepared, sync::LearnReport{});
  RoundResult r = drive_round(k);
  EXPECT_EQ(skipped.prepared, 0);
  EXPECT_TRUE(std::holds_alternative<LearnNotRun>(r.learning));
}

// The preparation error becomes the learning outcome with its text unchanged, and the learning
// round is not started. The engine outcome is separate: the file is uploaded all the same.
TEST_F(Driver, AFailedLearningPreparationIsReportedAndTheFilesStillSync) {
  folder_->set("a.yaml", "x");
  ScriptedLearning::Seen seen;
  RoundJob j = job();
  j.learning = sync::LearnContext{.library = "tok"};
  j.learning_steps = std::make_unique<ScriptedLearning>(
      seen, std::unexpected(std::string("学习数据状态属于另一个同步库")), sync::LearnReport{});
  RoundResult r = drive_round(j);
  ASSERT_TRUE(std::holds_alternative<LearnFailed>(r.learning));
  EXPECT_EQ(std::get<LearnFailed>(r.learning).text, "学习数据状态属于另一个同步库");
  EXPECT_EQ(seen.ran, 0);
  ASSERT_TRUE(std::holds_alternative<sync::RoundOutcome>(r.outcome));
  EXPECT_EQ(std::get<sync::RoundOutcome>(r.outcome).uploaded, std::vector<std::string>{"a.yaml"});
}

}  // namespace
}  // namespace drel::sync_service
