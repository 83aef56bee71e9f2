/*
 * Checks how watcher paths, scan results and lost events change the runner's picture of the user
 * folder. The tests write real files into a temporary folder and call the handlers directly, in
 * place of the main loop. Scans do run on their own thread, and their results reach the runner
 * only when a test takes them from the fixture's receiver. That keeps the checks made during a
 * scan independent of thread timing.
 */
#include "sync/runner/local_changes.h"

#include <gtest/gtest.h>

#include "drel-utils/sha256.h"
#include "drel-utils/testing/temp_folder.h"
#include "sync/local/change_scan.h"
#include "sync/local/testing/fake_core_link.h"
#include "sync/runner/runner.h"

namespace drel::sync_service {
namespace {

using utils::testing::TempFolder;
using Paths = std::set<std::string>;

struct Fixture {
  Fixture() {
    auto [sender, events_receiver] = utils::make_channel<RunnerEvent>();
    receiver = std::make_unique<EventReceiver>(std::move(events_receiver));
    runner.events = std::move(sender);
    runner.config.user_dir = user.path();
    runner.config.core = core;
    // From here on each condition of local_changes_matter is met, so a test can break a single one
    // and see its effect. The mode keeps its default, which the scan tests need to be other than
    // realtime.
    runner.settings.enabled = true;
    runner.settings.backend = ipc::Backend{ipc::WebdavBackend{"https://dav.example/", "me"}};
    runner.secrets.password = "secret";
    runner.secrets.dek = "key";
    runner.sync_state.device = "pc-1";
    runner.sync_state.identity_confirmed = true;
  }
  // Stores the entry under the remote key that synced_hash looks up, with the hash of `content`,
  // as if a round had synced it.
  void synced(const std::string& key, const std::string& content) {
    runner.sync_state.files[key] = sync::Entry{.hash = sync::ContentHash::of(utils::as_bytes(content))};
  }
  // Waits for the newest change scan's result and dispatches it (an older scan may have
  // finished before it was cancelled; its result is dispatched and ignored on the way).
  void finish_scan() {
    for (;;) {
      auto outcome = receiver->recv_for(std::chrono::seconds(10));
      // A timeout gives no RunnerEvent, so the pointer is null. The ASSERT then leaves only this
      // helper; the calling test goes on to its own checks.
      auto* event = std::get_if<RunnerEvent>(&outcome);
      ASSERT_NE(event, nullptr) << "no scan result";
      if (auto* done = std::get_if<ScanDone>(event)) {
        on_scan_done(runner, *done);
        // An ignored older result leaves `running` set, and the loop waits for the next one.
        if (!runner.scan.running) return;
      }
    }
  }

  // Declared first and so destroyed last: the folder is still there while the runner and the
  // receiver are torn down.
  TempFolder user;
  std::shared_ptr<testing::FakeCoreLink> core = std::make_shared<testing::FakeCoreLink>();
  Runner runner;
  std::unique_ptr<EventReceiver> receiver;
};

// The same file is reported as edited, reported again unchanged, then put back: it enters the set
// once and leaves it again.
TEST(LocalChangePath, PeriodicModeFollowsTheFileInAndOut) {
  Fixture f;
  f.synced("a.txt", "synced");
  f.user.put("a.txt", "edited");
  on_local_change(f.runner, "a.txt");
  EXPECT_EQ(f.runner.scan.local_changes, Paths{"a.txt"});
  // No round is running here; the flag is set all the same, because the handler does not ask.
  EXPECT_TRUE(f.runner.schedule.changed_during_round);
  on_local_change(f.runner, "a.txt");
  EXPECT_EQ(f.runner.scan.local_changes, Paths{"a.txt"});
  f.user.put("a.txt", "synced");
  on_local_change(f.runner, "a.txt");
  EXPECT_TRUE(f.runner.scan.local_changes.empty());
  EXPECT_EQ(f.core->sends(), 0);  // the main loop publishes, once per batch of events
}

// One obstacle at a time: a missing key, a halt, a content kind switched off, then a name that is
// not synced. The key and the halt are put right before the next case, so they cannot hide its
// outcome.
TEST(LocalChangePath, IgnoredWhenSyncCannotRunOrThePathDoesNotTakePart) {
  Fixture f;
  f.user.put("a.txt", "new");
  f.user.put("themes/t/a.yaml", "new");
  f.runner.secrets.dek.reset();
  on_local_change(f.runner, "a.txt");
  EXPECT_TRUE(f.runner.scan.local_changes.empty());
  f.runner.secrets.dek = "key";
  f.runner.sync_state.retry.halted = halt_from_text("为防误删已暂停");
  on_local_change(f.runner, "a.txt");
  EXPECT_TRUE(f.runner.scan.local_changes.empty());
  f.runner.sync_state.retry.halted.reset();
  f.runner.settings.content.themes = false;
  on_local_change(f.runner, "themes/t/a.yaml");
  on_local_change(f.runner, "foo.tmp");
  EXPECT_TRUE(f.runner.scan.local_changes.empty());
  // Shows that the paths were turned away early: one that got past the filters would set this flag
  // even if it matched its synced content.
  EXPECT_FALSE(f.runner.schedule.changed_during_round);
}

TEST(LocalChangePath, OwnWritesAreRecognised) {
  Fixture f;
  f.user.put("dict.yaml", "downloaded");
  f.runner.written_hashes->set("dict.yaml", utils::sha256_hex(utils::as_bytes("downloaded")));
  f.runner.written_hashes->set("gone.yaml", "");
  on_local_change(f.runner, "dict.yaml");
  // Without the match in `written_hashes`, this missing file would differ from its synced entry
  // and count as a local deletion.
  f.synced("gone.yaml", "x");
  on_local_change(f.runner, "gone.yaml");  // the service deleted it
  EXPECT_TRUE(f.runner.scan.local_changes.empty());
  EXPECT_FALSE(f.runner.schedule.changed_during_round);
}

TEST(LocalChangePath, RealtimeModePlansARoundOnlyForRealChanges) {
  Fixture f;
  f.runner.settings.mode = ipc::SyncMode::Realtime;
  f.synced("a.txt", "same");
  f.user.put("a.txt", "same");
  on_local_change(f.runner, "a.txt");
  EXPECT_FALSE(f.runner.schedule.change_at);
  f.user.put("a.txt", "changed");
  // The runner reads the real clock, so only a lower bound can be checked: a time taken before the
  // call, plus the change delay.
  auto before = std::chrono::steady_clock::now();
  on_local_change(f.runner, "a.txt");
  ASSERT_TRUE(f.runner.schedule.change_at);
  EXPECT_GE(*f.runner.schedule.change_at, before + f.runner.config.change_delay);
  EXPECT_TRUE(f.runner.scan.local_changes.empty());
}

// Covers both directions of the overlay: `later.txt` is added by its note, while `fixed.txt` stays
// out. It does not matter whether the scan itself saw `later.txt`.
TEST(ChangeScanPath, NotesTakenDuringTheScanApplyOnTopOfItsResult) {
  Fixture f;
  f.user.put("scanned.txt", "new");
  f.synced("fixed.txt", "synced");
  f.user.put("fixed.txt", "synced");
  start_dirty_scan(f.runner);
  EXPECT_TRUE(f.runner.scan.running);
  // While the scan runs the watcher reports one more change and one file back to normal.
  f.user.put("later.txt", "new");
  on_local_change(f.runner, "later.txt");
  on_local_change(f.runner, "fixed.txt");
  // Holds even if the thread has already finished, since its result waits in the channel until
  // finish_scan takes it.
  EXPECT_TRUE(f.runner.scan.local_changes.empty());
  f.finish_scan();
  EXPECT_FALSE(f.runner.scan.running);
  EXPECT_TRUE(f.runner.scan.local_changes.contains("scanned.txt"));
  EXPECT_TRUE(f.runner.scan.local_changes.contains("later.txt"));
  EXPECT_FALSE(f.runner.scan.local_changes.contains("fixed.txt"));
  EXPECT_TRUE(f.runner.scan.changed_during.empty());
}

TEST(ChangeScanPath, OnlyTheNewestScanCounts) {
  Fixture f;
  f.user.put("a.txt", "new");
  start_dirty_scan(f.runner);
  // Kept because the second start replaces the runner's handle with the new scan's flag.
  auto first_cancel = f.runner.scan.cancel;
  start_dirty_scan(f.runner);
  EXPECT_TRUE(first_cancel->load());
  EXPECT_EQ(f.runner.scan.generation, 2u);
  // A hand-made result of generation 1 makes the stale case certain; the real first scan may or
  // may not report before it is cancelled.
  auto stale = std::make_shared<ChangeScanResult>();
  stale->generation = 1;
  stale->changed = {"stale.txt"};
  on_scan_done(f.runner, ScanDone{stale});
  EXPECT_TRUE(f.runner.scan.running);
  f.finish_scan();
  EXPECT_EQ(f.runner.scan.local_changes, Paths{"a.txt"});
}

TEST(ChangeScanPath, RealtimeModeRunsNoScan) {
  Fixture f;
  f.runner.settings.mode = ipc::SyncMode::Realtime;
  // A path left over from before the switch to realtime, which the start must clear.
  f.runner.scan.local_changes = {"x"};
  start_dirty_scan(f.runner);
  EXPECT_FALSE(f.runner.scan.running);
  EXPECT_TRUE(f.runner.scan.local_changes.empty());
  // Waits briefly for an event that must not come: no thread was started.
  EXPECT_FALSE(f.receiver->recv_for(std::chrono::milliseconds(50)).index() == 0);
}

// Three runners for three outcomes: a scan, a planned round in realtime mode, and nothing in
// realtime mode with sync off.
TEST(RescanPath, LostEventsRescanOrPlanARound) {
  Fixture f;
  on_user_dir_rescan(f.runner);
  EXPECT_TRUE(f.runner.scan.running);
  EXPECT_EQ(f.runner.scan.generation, 1u);
  Fixture g;
  g.runner.settings.mode = ipc::SyncMode::Realtime;
  on_user_dir_rescan(g.runner);
  EXPECT_TRUE(g.runner.schedule.change_at);
  Fixture h;
  h.runner.settings.mode = ipc::SyncMode::Realtime;
  h.runner.settings.enabled = false;
  on_user_dir_rescan(h.runner);
  EXPECT_FALSE(h.runner.schedule.change_at);
}

TEST(ExcludedLocalPaths, OwnFoldersThenSwitchedOffContent) {
  Fixture f;
  const sync::TopNameTest own = [](std::string_view name) { return name == "secrets.bin.bad.1"; };
  f.runner.local_only_dirs = sync::ExcludedPaths({"state", "cache"}, own);
  f.runner.settings.content.themes = false;
  f.runner.settings.content.schemas = false;
  // Two switches turned off add three folders, placed after the two own ones, and the name test is
  // carried over.
  EXPECT_EQ(excluded_local_paths(f.runner),
            sync::ExcludedPaths({"state", "cache", "themes", "mobile/skins", "schemas"}, own));
}

}  // namespace
}  // namespace drel::sync_service
