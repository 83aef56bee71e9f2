// A harsher random schedule than the property test's: three devices each editing their own
// keys of one TOML file and their own rows of one dictionary, text files edited, deleted and
// renamed against each other, long offline periods, rounds whose state is never saved (also
// between publishing and writing the folder), batches the folder refuses, failed uploads (a
// blob's leaving its cut body) and blob collection between rounds. Nothing a user still stands
// behind may be lost at any step, and every device holds the same files once the faults stop.
#include <cstdio>
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "backends/memory_backend.h"
#include "causal_oracle.h"
#include "drel-sync/engine/testing/device.h"
#include "drel-sync/keys/store_keys.h"
#include "drel-sync/manifest.h"
#include "library_check.h"
#include "seed_search.h"

namespace drel::test {
namespace {

constexpr int kSteps = 150;
constexpr int kOwnKeys = 3;
constexpr std::int64_t kCollectionLeap = 8 * 86400;  // past the collection age
const std::string kToml = "shared.toml";
const std::string kDict = "rows.dict.yaml";
const std::vector<std::string> kTexts = {"t1.txt", "t2.txt", "notes/t3.txt", "notes/t4.txt"};

class HarshSchedule {
 public:
  HarshSchedule(std::uint32_t seed, ScheduleFigures* figures) : random_(seed), seed_(seed), figures_(figures) {}

  void open() { ASSERT_TRUE(sync::init_remote_store(store_, test_key(1))); }

  void step(int n) {
    for (Device* each : devices_) oracle_.observe(each->id(), each->folder.files());
    Device& device = *devices_[pick(devices_.size())];
    std::size_t what = pick(100);
    if (tracing()) std::printf("step %d %s %zu\n", n, device.id().c_str(), what);
    if (what < 20)
      edit_toml(device, n);
    else if (what < 35)
      edit_row(device, n);
    else if (what < 45)
      edit_text(device, n);
    else if (what < 52)
      remove(device);
    else if (what < 56)
      rename(device);
    else if (what < 60)
      go_offline(device, n);
    else if (what < 85)
      sync(device, n);
    else if (what < 89)
      abandoned_round(device, n, false);
    else if (what < 91)
      abandoned_round(device, n, true);
    else if (what < 93)
      refused_apply(device, n);
    else if (what < 96)
      failed_upload(device, n);
    else
      collection_round(device, n);
    if (tracing()) print_folders();
    ASSERT_TRUE(tokens_present(store_, test_key(1), devices_, tokens_)) << "seed " << seed_ << " step " << n;
  }

  void finish() {
    offline_until_.clear();
    store_.clear_faults();
    for (int pass = 0; pass < 4; ++pass) {
      for (Device* device : devices_) sync(*device, kSteps + pass);
    }
    EXPECT_TRUE(converged(devices_)) << "seed " << seed_;
    EXPECT_TRUE(tokens_present(store_, test_key(1), devices_, tokens_)) << "seed " << seed_;
    if (auto blobs = store_.list(sync::blobs_prefix()); blobs && figures_) figures_->blobs_left += blobs->size();
  }

  // The oracle's findings on the final folders (printed with DREL_ORACLE_TRACE set).
  OracleFigures judge() const {
    std::map<std::string, CausalOracle::Files> folders;
    for (const Device* device : devices_) folders[device->id()] = device->folder.files();
    return judge_folders(oracle_, folders, seed_, figures_);
  }

 private:
  // DREL_TRACE=1 prints each step and every folder after it, and around each round the newest
  // manifests, its outcome and the entries it saved (for following one seed).
  static bool tracing() { return std::getenv("DREL_TRACE") != nullptr; }
  void print_folders() const {
    for (const Device* device : devices_) {
      for (const auto& [path, content] : device->folder.files()) {
        std::string line = content;
        std::ranges::replace(line, '\n', '|');
        std::printf("   %s %s [%.6s] = %s\n", device->id().c_str(), path.c_str(),
                    utils::sha256_hex(utils::as_bytes(content)).c_str(), line.c_str());
      }
    }
  }

  static void print_entry(const char* what, const std::string& key, const sync::Entry& entry) {
    std::printf("    %s %s [%.6s]%s %s @%llu base=%.6s absorbed:", what, key.c_str(), entry.hash.text().c_str(),
                entry.deleted ? " deleted" : "", entry.device.c_str(), static_cast<unsigned long long>(entry.lamport),
                entry.base ? entry.base->text().c_str() : "-");
    for (const sync::ContentHash& hash : entry.absorbed) std::printf(" %.6s", hash.text().c_str());
    std::printf("\n");
  }

  // Every device's newest manifest, as the next round will find it.
  void print_store() {
    auto files_key = sync::derive_subkey(test_key(1), sync::SubkeyPurpose::Files);
    auto listed = store_.list(sync::devices_prefix());
    if (!listed) return;
    std::map<std::string, std::uint64_t> newest;
    for (const auto& object : *listed) {
      if (auto parsed = sync::parse_manifest_key(object.key))
        newest[parsed->device] = std::max(newest[parsed->device], parsed->gen);
    }
    for (const auto& [id, gen] : newest) {
      auto bytes = store_.get(sync::manifest_key(id, gen));
      if (!bytes || !*bytes) continue;
      auto manifest = sync::read_manifest(files_key, id, gen, **bytes);
      if (!manifest) continue;
      for (const auto& [key, entry] : manifest->files) {
        print_entry(("store " + id + "/" + std::to_string(gen)).c_str(), key, entry);
      }
    }
  }

  static void print_outcome(const Device& device, const sync::SyncResult<sync::RoundOutcome>& outcome) {
    if (!outcome) {
      std::printf("  round %s failed: %s\n", device.id().c_str(), sync::log_text(outcome.error()).c_str());
      return;
    }
    auto list = [](const char* name, const std::vector<std::string>& keys) {
      if (keys.empty()) return;
      std::printf(" %s:", name);
      for (const std::string& key : keys) std::printf(" %s", key.c_str());
    };
    std::printf("  round %s gen %llu", device.id().c_str(),
                static_cast<unsigned long long>(outcome->published.value_or(0)));
    list("up", outcome->uploaded);
    list("down", outcome->downloaded);
    list("merged", outcome->merged);
    list("del-local", outcome->deleted_local);
    list("del-remote", outcome->deleted_remote);
    for (const sync::RoundConflict& conflict : outcome->conflicts) {
      std::printf(" conflict %s copy=%s notes=%zu", conflict.path.c_str(), conflict.copy.value_or("-").c_str(),
                  conflict.notes.size());
    }
    for (const std::string& warning : outcome->warnings) std::printf(" warning: %s", warning.c_str());
    std::printf("\n");
    for (const auto& [key, entry] : device.state.files) print_entry("saved", key, entry);
  }

  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

  std::string token(int n, const Device& device) { return "tok" + std::to_string(n) + device.id(); }

  void owe(const std::string& tok) { tokens_.insert(tok); }

  // Tokens in `text` are no longer owed: the user replaced or removed them knowingly.
  void release(std::string_view text) {
    std::erase_if(tokens_, [&](const std::string& tok) { return text.find(tok) != std::string_view::npos; });
  }

  // Replaces the line that starts with `prefix` (or appends one) in `path`.
  void set_line(Device& device, const std::string& path, const std::string& prefix, const std::string& line) {
    std::string text;
    std::string existing = device.folder.content(path).value_or("");
    for (std::string_view rest = existing; !rest.empty();) {
      std::string_view current = rest.substr(0, rest.find('\n'));
      rest.remove_prefix(std::min(rest.size(), current.size() + 1));
      if (current.starts_with(prefix))
        release(current);
      else
        text.append(current).append("\n");
    }
    if (!line.empty()) text += line + "\n";
    device.folder.set(path, text);
  }

  std::string own_key(const Device& device) {
    std::string id = device.id();
    std::ranges::replace(id, '-', '_');
    return id + "_k" + std::to_string(pick(kOwnKeys));
  }

  void edit_toml(Device& device, int n) {
    std::string key = own_key(device);
    std::string tok = token(n, device);
    set_line(device, kToml, key + " = ", key + " = \"" + tok + "\"");
    oracle_.set(device.id(), kToml, key, tok);
    owe(tok);
  }

  // Own rows only; a row's fourth column carries the token, so a change keeps its identity.
  void edit_row(Device& device, int n) {
    std::string row = own_key(device) + "\tc\t";
    std::string tok = token(n, device);
    std::string name = row.substr(0, row.find('\t'));
    if (pick(5) == 0) {
      auto items = CausalOracle::items_of(kDict, device.folder.content(kDict).value_or(""));
      if (items.contains(name)) oracle_.remove_item(device.id(), kDict, name);
      set_line(device, kDict, row, "");  // the row removed
      return;
    }
    set_line(device, kDict, row, row + "1\t" + tok);
    oracle_.set(device.id(), kDict, name, tok);
    owe(tok);
  }

  void edit_text(Device& device, int n) {
    const std::string& path = kTexts[pick(kTexts.size())];
    if (auto old = device.folder.content(path)) release(*old);
    std::string tok = token(n, device);
    device.folder.set(path, tok);
    oracle_.set(device.id(), path, "", tok);
    owe(tok);
  }

  void remove(Device& device) {
    std::vector<std::string> all = kTexts;
    all.insert(all.end(), {kToml, kDict});
    const std::string& path = all[pick(all.size())];
    if (auto old = device.folder.content(path)) {
      release(*old);
      oracle_.remove_file(device.id(), path);
    }
    device.folder.remove(path);
  }

  void rename(Device& device) {
    const std::string& from = kTexts[pick(kTexts.size())];
    const std::string& to = kTexts[pick(kTexts.size())];
    auto content = device.folder.content(from);
    if (!content || from == to || device.folder.content(to)) return;
    device.folder.remove(from);
    device.folder.set(to, *content);
    oracle_.remove_file(device.id(), from);
    oracle_.set(device.id(), to, "", *content);
  }

  void go_offline(Device& device, int n) { offline_until_[&device] = n + 10 + static_cast<int>(pick(50)); }

  bool offline(Device& device, int n) {
    auto it = offline_until_.find(&device);
    return it != offline_until_.end() && n < it->second;
  }

  sync::SyncResult<sync::RoundOutcome> round(Device& device, bool collect = false) {
    sync::RoundOptions options;
    options.now = now_;
    options.run_gc = collect;
    store_.set_now(static_cast<std::int64_t>(now_));
    if (tracing()) print_store();
    auto outcome = device.sync_with(store_, options);
    if (tracing()) print_outcome(device, outcome);
    now_ += 60;
    if (outcome && figures_) {
      ++figures_->rounds;
      for (const sync::RoundConflict& conflict : outcome->conflicts) {
        if (conflict.copy) ++figures_->copies;
        figures_->notes += conflict.notes.size();
      }
    }
    return outcome;
  }

  void sync(Device& device, int n) {
    if (offline(device, n)) return;
    auto outcome = round(device);
    ASSERT_TRUE(outcome) << "seed " << seed_ << " " << device.id() << ": " << sync::log_text(outcome.error());
    oracle_.synced(device.id());
  }

  // A failure the schedule provoked: the round may end with an error, never lose anything.
  void provoked(const sync::SyncResult<sync::RoundOutcome>& outcome) {
    if (!outcome && figures_) ++figures_->failed_rounds;
  }

  // The service dies before saving the state: after the whole round, or part way through
  // its end: right after publishing, before the batch begins (or, with nothing to write, ends);
  // in the batch, which the folder refuses; or after the batch, before its record says so.
  // What the round would record after the kill never goes down.
  void abandoned_round(Device& device, int n, bool in_the_end) {
    if (offline(device, n)) return;
    sync::RoundState saved = device.state;
    if (in_the_end) {
      std::size_t cut = pick(3);
      if (tracing()) std::printf("  killed %s at %zu\n", device.id().c_str(), cut);
      if (cut == 0) device.journal.fail_began("killed");
      if (cut == 1) device.folder.fail_next_apply("killed");
      device.journal.fail_write("killed", 1);
    }
    provoked(round(device));
    clear_apply_failure(device);
    device.state = std::move(saved);
  }

  void refused_apply(Device& device, int n) {
    if (offline(device, n)) return;
    device.folder.fail_next_apply("[稍后重试]核心改动了文件");
    provoked(round(device));
    clear_apply_failure(device);
  }

  void failed_upload(Device& device, int n) {
    if (offline(device, n)) return;
    std::string prefix = pick(2) == 0 ? sync::blobs_prefix() : sync::devices_prefix();
    // A blob's failed put leaves its cut body behind, as some WebDAV servers do.
    CutBody left = prefix == sync::blobs_prefix() ? CutBody::Half : CutBody::None;
    store_.add_fault({StorageOp::Put, prefix, sync::StorageError::transient("HTTP 503"), 1, left});
    provoked(round(device));
    store_.clear_faults();
  }

  void collection_round(Device& device, int n) {
    if (offline(device, n)) return;
    now_ += kCollectionLeap;
    auto outcome = round(device, true);
    ASSERT_TRUE(outcome) << "seed " << seed_ << " " << device.id() << ": " << sync::log_text(outcome.error());
    oracle_.synced(device.id());
  }

  // An apply failure the round did not reach (nothing to write) must not hit a later round.
  static void clear_apply_failure(Device& device) {
    device.folder.clear_apply_failure();
    device.journal.clear_failure();
  }

  std::mt19937 random_;
  std::uint32_t seed_;
  ScheduleFigures* figures_;
  MemoryBackend store_;
  Device a_{"pc-a"}, b_{"pc-b"}, c_{"pc-c"};
  std::vector<Device*> devices_{&a_, &b_, &c_};
  std::map<Device*, int> offline_until_;
  std::set<std::string> tokens_;
  CausalOracle oracle_;
  std::uint64_t now_ = 1'700'000'000;
};

OracleFigures run_harsh(std::uint32_t seed, ScheduleFigures* figures, const std::function<bool()>& failed) {
  HarshSchedule schedule(seed, figures);
  schedule.open();
  for (int n = 0; n < kSteps && !failed(); ++n) schedule.step(n);
  if (failed()) return {};
  schedule.finish();
  return schedule.judge();
}

class HarshSchedules : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(HarshSchedules, LoseNothingAndConverge) {
  // The oracle's classes are not asserted here yet (none is at 0 over many seeds of this
  // schedule); the seed search prints them.
  run_harsh(GetParam(), nullptr, [] { return ::testing::Test::HasFatalFailure(); });
}

INSTANTIATE_TEST_SUITE_P(Seeds, HarshSchedules,
                         ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u,
                                           // Schedules that once lost a change: a refused folder write or a
                                           // download over a local deletion forgot what a file descended from.
                                           101755u, 101817u, 102786u, 103374u, 103476u, 103571u, 103784u, 103838u,
                                           105048u, 105328u, 105647u, 106317u, 106993u, 107202u, 108953u, 109161u,
                                           // An edit after a round that published and died before or inside its
                                           // batch; a content written again after its version had been replaced.
                                           100018u, 102909u, 104494u, 105798u, 106971u, 112682u, 112734u, 119018u,
                                           // Two lost rounds in a row, a refused batch after one, and settings
                                           // files whose merge base was collected.
                                           101457u, 101746u, 105104u, 106917u, 109106u, 114634u, 117677u, 119804u,
                                           101917u, 108188u, 154164u, 159056u, 167547u,
                                           // A file edited after the first round that saw it published and died.
                                           102145u, 121993u, 169253u, 172508u, 173074u, 188195u, 190413u, 196763u,
                                           202856u, 228408u,
                                           // An edit of an older version taken over a deletion: claiming the
                                           // deleted file's history, or dropping it for the deleting device.
                                           136742u, 163066u, 172262u, 100770u, 187190u, 189232u,
                                           // A content moved back into a file whose old version had the
                                           // same bytes, while another device wrote that file anew; three
                                           // lost rounds in a row; three devices each keeping a content
                                           // the file had held before.
                                           160572u, 197366u, 324609u,
                                           // A refused batch after rounds that lost their state.
                                           368217u, 405269u,
                                           // A settings key brought back by a merge without a base (a round
                                           // had lost its state), later set anew by its owner: the merge
                                           // with a base saw both sides change it and kept the old value.
                                           127316u,
                                           // The same after the shared version's content was never stored (a
                                           // round published without writing the folder).
                                           158838u,
                                           // A lost round's merge whose content is another device's version,
                                           // taken for the content that round read from the folder.
                                           141282u,
                                           // Older edits of settings files taken over their deletion, as they
                                           // are, without the values the deleting device removed.
                                           125001u, 125007u,
                                           // A dictionary made anew after its deletion, merged with another
                                           // device's line from the deleted version, collected by then.
                                           125048u,
                                           // A dictionary made anew, with no history, by a device whose round
                                           // had lost its state, met an edit of the deleted version: merged as
                                           // independent files, its new value lost to the old one at equal
                                           // weight.
                                           260357u,
                                           // A text file made anew, or gone, after a round that published its
                                           // deletion lost its state, while another device put the old bytes
                                           // back.
                                           380397u, 423143u, 604448u,
                                           // An edit after rounds that merged the file over another device's
                                           // deletion and lost their state: the merge taken for the content
                                           // the folder held, so a value the deletion retired looked added.
                                           532211u,
                                           // A dictionary this device first published in rounds that lost
                                           // their state, rebased on them by a round whose batch the folder
                                           // refused: recorded with no history, it lost its rows to another
                                           // device's older values.
                                           814085u,
                                           // A round killed inside a batch its folder refused, after which the
                                           // user made one of its files byte for byte (an empty dictionary):
                                           // a file the batch wrote before it, never held, went out as deleted.
                                           2055319u,
                                           // A settings file a round took into the folder before it died
                                           // unrecorded, its history then read from another file whose old
                                           // bytes the user put back: a key only another device changed kept
                                           // the value that round had written over that device's newest one.
                                           2015981u, 2053707u,
                                           // A settings file made anew after this device deleted it, whose
                                           // round was refused its batch: the next failed round recorded the
                                           // new file without the deleted line, so another device's copy of
                                           // an old version merged with it as if unrelated, and an old value
                                           // won over the owner's newest.
                                           3307182u,
                                           // A dictionary whose old bytes a device wrote back, deleted by a
                                           // device that only knew the first of them: taking the deletion, the
                                           // first device forgot the version in between, and an offline
                                           // device's old row of it won over that device's newest.
                                           4038806u));

// Schedules where a device's newer value lost to one it had replaced, because the version
// that showed it was the older one had been collected from the store; the device had kept
// that version's content itself (in the last three, among the twelve newest contents kept of
// a settings file, not the six of a dictionary).
class KeptKnownVersions : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(KeptKnownVersions, NoStaleValue) {
  ScheduleFigures figures;
  OracleFigures found = run_harsh(GetParam(), &figures, [] { return ::testing::Test::HasFatalFailure(); });
  EXPECT_EQ(found.stale, 0u);
  EXPECT_EQ(found.stranded, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, KeptKnownVersions,
                         ::testing::Values(131361u, 143669u, 151473u, 184702u, 196319u, 206918u, 127242u, 128273u,
                                           179866u));

// Schedules where a device's dictionary or settings file, after rounds that lost their state,
// could not be rebased on the version one of them had published: the version took the file
// whole and the file's own new rows and keys stayed only in a copy.
class UnsettledVersionJoined : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(UnsettledVersionJoined, NoStrandedValue) {
  ScheduleFigures figures;
  OracleFigures found = run_harsh(GetParam(), &figures, [] { return ::testing::Test::HasFatalFailure(); });
  EXPECT_EQ(found.stranded, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, UnsettledVersionJoined, ::testing::Values(130006u, 162735u, 184392u, 211303u, 219570u));

// Schedules where a settings file made anew after its deletion met an older edit that had
// outlived the deletion: the version showing the edit's values to be the ones the device had
// replaced lay behind versions already read, which used up the count of older versions to
// read, or further back than that count once reached.
class OlderVersionsBehindThoseRead : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(OlderVersionsBehindThoseRead, NoStaleValue) {
  ScheduleFigures figures;
  OracleFigures found = run_harsh(GetParam(), &figures, [] { return ::testing::Test::HasFatalFailure(); });
  EXPECT_EQ(found.stale, 0u);
  EXPECT_EQ(found.stranded, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, OlderVersionsBehindThoseRead, ::testing::Values(190945u, 213038u, 218479u));

// Schedules where a round that lost its state published a settings file or dictionary as it
// stood while another device's deletion of it was in view: the version holds something as the
// deleted version held it, so it is no merge over that deletion, and the next round's merge
// starts from it; started from the saved version, rows and keys removed since came back.
class LostVersionBesideADeletion : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(LostVersionBesideADeletion, NothingRemovedComesBack) {
  ScheduleFigures figures;
  OracleFigures found = run_harsh(GetParam(), &figures, [] { return ::testing::Test::HasFatalFailure(); });
  EXPECT_EQ(found.brought_back, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, LostVersionBesideADeletion, ::testing::Values(152231u));

// DREL_HARSH_SEEDS=N runs N seeds from DREL_ENGINE_FIRST_SEED (for searching, not for CI).
TEST(HarshSchedulesSearch, ManySeeds) {
  search_seeds("DREL_HARSH_SEEDS", [](std::uint32_t seed, ScheduleFigures& figures,
                                      const std::function<bool()>& failed) { run_harsh(seed, &figures, failed); });
}

}  // namespace
}  // namespace drel::test
