/*
 * Plays a seeded schedule of edits, sync rounds, kills and store outages on three devices that
 * share one loopback store, then counts what went wrong. run_soak builds a Run whose go() sets
 * everything up, spends each step on either edits or rounds, repeats undisturbed rounds until
 * nothing moves, and has the ledger judge the folders. Edits go both to a device's folder and to
 * the ledger, and the folders are shown to the ledger before each group of edits and after rounds.
 * Choices come from one generator, so adding or moving a draw changes the schedule a seed gives.
 */
#include "soak_run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "core/fake_core.h"
#include "servers/servers.h"
#include "soak_device.h"
#include "soak_store_scan.h"

namespace drel::soak {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The store is started with these and every device logs in with them: the user goes into the
// backend settings, the password separately through set_secret.
const test_servers::Credentials kCreds{"soak", "soak-store-password"};
// A device is known by its index here, and the ledger gets that same index. The draws and several
// loops in Run write the count 3 out, so a fourth name means changing those too.
const char* const kNames[] = {"A", "B", "C"};
// Where the core is told to reload (the soft keyboard's file, dictionaries below "data/") or
// asked for an edit session (a dictionary of a schema's own "dicts/"), and plain files beside
// them. Nothing the device groups keep apart: every file here is shared by all devices.
const std::vector<std::string> kSharedToml = {"shared/common.toml", "system.softkeyboard.toml"};
const std::vector<std::string> kSharedDict = {"data/common.dict.yaml", "data/soak/dicts/common.dict.yaml"};
const std::vector<std::string> kSharedNote = {"notes/shared.txt"};
// Upper limit of undisturbed cycles. Settling takes at least two, because a cycle is compared with
// the one before it.
constexpr int kQuietCycles = 8;

// The loopback WebDAV store, stopped and started again over its own files.
class Store {
 public:
  // Directory and port are copied out because resume() and files() need them while server_ is
  // null.
  std::expected<void, std::string> start() {
    auto started = test_servers::start_apache_webdav(kCreds);
    if (!started) return std::unexpected(started.error());
    server_ = std::move(*started);
    dir_ = server_->dir();
    port_ = server_->port();
    return {};
  }
  // Moving the handle empties server_, which is what up() and resume() test, and keeps the halted
  // handle alive in down_. Call it once per outage: a second stop() without a resume() between
  // would put null into down_ and destroy the held handle.
  void stop() {
    if (server_) server_->halt();  // the halted handle leaves the files for the next launch
    down_ = std::move(server_);
  }
  // Does nothing while the server runs, so quiet() can call it without knowing how the last step
  // ended. It reuses the directory and port, so the address the devices were given at setup stays
  // valid.
  std::expected<void, std::string> resume() {
    if (server_) return {};
    // With the old file in place Apache may take the recorded process number for a server that is
    // already running and refuse to start.
    fs::remove(dir_ / "run/httpd.pid");  // the stopped process's
    // FOREGROUND keeps Apache from detaching, so the launched process is the server itself and the
    // handle can halt it.
    auto started =
        test_servers::launch({"/usr/sbin/apache2", "-f", (dir_ / "httpd.conf").string(), "-DFOREGROUND"}, dir_, port_);
    if (!started) return std::unexpected(started.error());
    server_ = std::move(*started);
    return {};
  }
  bool up() const { return server_ != nullptr; }
  int port() const { return port_; }
  fs::path files() const { return dir_ / "dav"; }

 private:
  std::unique_ptr<test_servers::ServerProcess> server_;
  std::unique_ptr<test_servers::ServerProcess> down_;
  fs::path dir_;
  int port_ = 0;
};

// Turns a status into a few words for the log, such as "up 2 down 0 conflicts 1". No last_round
// object gives "no round", a missing "ok" counts as failed, and missing counts read as 0.
std::string quote_round(const Json& status) {
  Json last = status.value("last_round", Json());
  if (!last.is_object()) return "no round";
  if (!last.value("ok", false)) return "failed";
  return "up " + std::to_string(last.value("uploaded", 0)) + " down " + std::to_string(last.value("downloaded", 0)) +
         " conflicts " + std::to_string(last.value("conflicts", 0));
}

// One schedule from start to end. go() moves the figures out, so a Run serves for a single call.
class Run {
 public:
  explicit Run(const SoakOptions& options) : options_(options), rng_(options.seed) {}

  // An error return means that the schedule could not be carried out. Lost or stale values are no
  // error here: they are counted in the findings, and the caller asks failed().
  std::expected<SoakFigures, std::string> go() {
    if (auto ok = setup(); !ok) return std::unexpected(ok.error());
    for (step_ = 1; step_ <= options_.steps; ++step_) {
      // About 45 steps in 100 are edits, the others rounds; of the default 40 steps that makes
      // some 18 with edits.
      if (chance(45)) {
        edit_step();
      } else if (auto ok = round_step(); !ok) {
        return std::unexpected("step " + std::to_string(step_) + ": " + ok.error());
      }
    }
    if (auto ok = quiet(); !ok) return std::unexpected("quiet phase: " + ok.error());
    std::vector<FolderView> views;
    for (auto& device : devices_) views.push_back(device->folder());
    // judge() replaces the findings as a whole, while readable_in_store() appends to their
    // details, so the judging has to come first.
    figures_.findings = ledger_.judge(views);
    figures_.values = static_cast<int>(ledger_.size());
    figures_.readable = readable_in_store();
    return std::move(figures_);
  }

 private:
  // ---- randomness ----
  bool chance(int percent) { return pick(100) < percent; }
  // Gives 0 to n - 1, and n must be at least 1. The standard leaves the distribution's algorithm
  // to the library, so a seed repeats its choices only with the same standard library; the timing
  // of kills varies from run to run anyway.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // The list must not be empty, since pick(0) has no valid range.
  template <typename T>
  const T& one_of(const std::vector<T>& items) {
    return items[static_cast<std::size_t>(pick(static_cast<int>(items.size())))];
  }
  // Draws until the text is new to this run, so a value found in a folder can be traced to a
  // single write. The first character is a letter, so a token is never a bare number. The set is
  // also what the store is searched for at the end; it includes tokens used in file names.
  std::string token() {
    static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz";
    static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789";
    while (true) {
      std::string t(1, kLetters[static_cast<std::size_t>(pick(26))]);
      while (t.size() < kTokenLength) t += kChars[static_cast<std::size_t>(pick(36))];
      if (tokens_.insert(t).second) return t;
    }
  }
  // A number from 1 to 999999, unique within the run like a token. Weights stay out of tokens_:
  // they are shorter than the stretches the store scan looks at.
  std::string weight() {
    while (true) {
      std::string w = std::to_string(1 + pick(999'999));
      if (weights_.insert(w).second) return w;
    }
  }
  void note(const std::string& line) { figures_.log.push_back(std::to_string(step_) + " " + line); }

  // ---- setup ----
  std::expected<void, std::string> setup() {
    // The store comes first because its port is part of the address each device is given.
    if (auto ok = store_.start(); !ok) return std::unexpected("the store did not start: " + ok.error());
    const Json backend{{"type", "webdav"},
                       {"url", "http://127.0.0.1:" + std::to_string(store_.port()) + "/dav/soak"},
                       {"user", kCreds.user}};
    for (const char* name : kNames) {
      // Each device gets a folder of its own below the temporary root, but the same backend
      // address.
      devices_.push_back(std::make_unique<SoakDevice>(name, root_.path() / name, backend));
      if (auto ok = devices_.back()->start(); !ok) return std::unexpected(ok.error());
      if (auto ok = devices_.back()->command("set_secret", {{"password", kCreds.password}}); !ok) {
        return std::unexpected(std::string(name) + " set_secret: " + ok.error());
      }
    }
    if (auto ok = devices_[0]->command("test_connection", {{"create_base", true}}); !ok) {
      return std::unexpected("test_connection: " + ok.error());
    }
    // Only A creates the base folder and a key. The key in the answer is imported by B and C, so
    // all three work with the same one.
    auto key = devices_[0]->command("create_key");
    if (!key) return std::unexpected("create_key: " + key.error());
    for (int d = 1; d < 3; ++d) {
      if (auto ok = devices_[d]->command("import_key", {{"key", (*key)["key"]}}); !ok) {
        return std::unexpected("import_key: " + ok.error());
      }
      if (auto ok = devices_[d]->command("confirm_identity"); !ok) {
        return std::unexpected("confirm_identity: " + ok.error());
      }
    }
    // A's first version of the shared files, which everyone has before the schedule starts.
    step_ = 0;
    // What is written here carries step 0, below the first step of the schedule.
    for (const auto& path : kSharedToml) make_file(0, path, 2);
    for (const auto& path : kSharedDict) make_file(0, path, 2);
    for (const auto& path : kSharedNote) make_file(0, path, 1);
    // One device after the other, each waited for: A's files are in the store before B and C ask
    // for their round. A needs no second round, because nobody else has made a file yet.
    for (int d = 0; d < 3; ++d) {
      auto round = devices_[d]->ask_round();
      if (!round) return std::unexpected(round.error());
      auto done = devices_[d]->wait_round(*round);
      if (!done) return std::unexpected(done.error());
      ++figures_.rounds;
    }
    observe_all();
    return {};
  }

  // ---- edits ----
  std::vector<std::string> present(int device, FileKind kind) {
    // The kind is worked out from the path alone; the text is not looked at.
    std::vector<std::string> found;
    for (const auto& [path, text] : devices_[device]->folder().files) {
      if (kind_of(path) == kind) found.push_back(path);
    }
    return found;
  }

  // Writes a new file of fresh values and records it. TOML items are token and token, dictionary
  // rows token and weight, and a note holds one token without a key whatever `items` says. The
  // values have no predecessor, so the ledger gets an empty parent.
  void make_file(int device, const std::string& path, int items) {
    FileText file;
    file.kind = kind_of(path);
    if (file.kind == FileKind::Dict) file.head = dict_head(path);
    if (file.kind == FileKind::Note) items = 1;
    std::vector<std::string> added;
    for (int i = 0; i < items; ++i) {
      Item item{file.kind == FileKind::Note ? "" : token(), file.kind == FileKind::Dict ? weight() : token()};
      added.push_back(value_id(file.kind, item));
      // The id and the key are handed over before the item is moved into the file on the next
      // line.
      ledger_.write(device, step_, path, item.key, added.back(), "");
      file.items.push_back(std::move(item));
    }
    devices_[device]->write(path, render_file(file));
    ledger_.edit(device, step_, path, {}, added, false);
    // Remembers the maker, the only device that edit_step lets delete the file. Entries stay after
    // a deletion, which does no harm because edit_step looks up only paths that are in the folder.
    owner_[path] = device;
    note("edit " + std::string(kNames[device]) + ": makes " + path);
  }

  // One change of one item of an existing file.
  void change_file(int device, const std::string& path, int what) {
    // `what` is 0 to add, 1 to change, otherwise delete. Two cases override it: a note is always
    // rewritten, and a file without items always gets one.
    SoakDevice& dev = *devices_[device];
    FileText file = parse_file(kind_of(path), dev.read(path));
    // Nothing is written or recorded in this case, though edit_step has already counted the edit.
    if (!file.strange.empty()) {
      note("edit " + std::string(kNames[device]) + ": leaves " + path + " alone (lines it cannot read)");
      return;
    }
    // The values the device had in front of it when it edited. The ledger gets them together with
    // the added ones.
    std::set<std::string> before;
    for (const auto& item : file.items) before.insert(value_id(file.kind, item));
    std::vector<std::string> added;
    std::string did;
    if (file.kind == FileKind::Dict && file.head.empty()) file.head = dict_head(path);
    if (file.kind == FileKind::Note || what == 0 || file.items.empty()) {
      if (file.kind == FileKind::Note) {
        // A note holds one value: the new text replaces the old one.
        std::string parent = file.items.empty() ? "" : value_id(file.kind, file.items[0]);
        Item item{"", token()};
        // A parent is named only if the ledger has a record of it; otherwise the new value counts
        // as one without a predecessor.
        ledger_.write(device, step_, path, "", item.value, ledger_.known(parent) ? parent : "");
        added.push_back(item.value);
        file.items = {item};
        did = "rewrites";
      } else {
        Item item{token(), file.kind == FileKind::Dict ? weight() : token()};
        added.push_back(value_id(file.kind, item));
        ledger_.write(device, step_, path, item.key, added.back(), "");
        file.items.push_back(std::move(item));
        // The key is read from the stored item, because the local one has been moved from.
        did = "adds " + file.items.back().key + " to";
      }
    } else {
      Item& item = file.items[static_cast<std::size_t>(pick(static_cast<int>(file.items.size())))];
      // A copy taken before the change: `item` refers into the list, so its id becomes the new one
      // once the value is replaced.
      const std::string old = value_id(file.kind, item);
      if (what == 1) {
        item.value = file.kind == FileKind::Dict ? weight() : token();
        added.push_back(value_id(file.kind, item));
        ledger_.write(device, step_, path, item.key, added.back(), ledger_.known(old) ? old : "");
        did = "changes " + item.key + " of";
      } else {
        ledger_.remove(device, step_, old);
        // This text has to be built before the erase below, which leaves `item` referring to a
        // shifted or removed element.
        did = "deletes " + item.key + " of";
        // Erases by id and not by position, so a row that a merge had doubled goes completely.
        std::erase_if(file.items, [&](const Item& i) { return value_id(file.kind, i) == old; });
      }
    }
    dev.write(path, render_file(file));
    ledger_.edit(device, step_, path, std::move(before), std::move(added), false);
    note("edit " + std::string(kNames[device]) + ": " + did + " " + path);
  }

  // Records the removal of every value in the file, then the file's own deletion. The caller picks
  // only files that this device made and that are not shared.
  void delete_file(int device, const std::string& path) {
    SoakDevice& dev = *devices_[device];
    FileText file = parse_file(kind_of(path), dev.read(path));
    std::set<std::string> before;
    for (const auto& item : file.items) {
      before.insert(value_id(file.kind, item));
      ledger_.remove(device, step_, value_id(file.kind, item));
    }
    dev.remove(path);
    // The last argument tells a deleted file from one that was edited until it was empty.
    ledger_.edit(device, step_, path, std::move(before), {}, true);
    note("edit " + std::string(kNames[device]) + ": deletes its own " + path);
  }

  // Makes one to three edits on one device. Its folder is shown to the ledger first, so that what
  // arrived since the last look is known before the edits change it.
  void edit_step() {
    const int device = pick(3);
    ledger_.observe(device, step_, devices_[device]->folder());
    const int count = 1 + pick(3);
    for (int i = 0; i < count; ++i) {
      ++figures_.edits;
      const int kind = pick(100);
      // One roll from 0 to 99 decides: 0 to 7 makes a file, 8 to 12 deletes an own one, and the
      // rest change an item.
      if (kind < 8) {
        const int made = pick(3);
        const std::string path = made == 0   ? "own/" + token() + ".toml"
                                 : made == 1 ? (chance(50) ? "data/" : "data/soak/dicts/") + token() + ".dict.yaml"
                                             : "notes/" + token() + ".txt";
        make_file(device, path, 1 + pick(3));
        continue;
      }
      // A device without a file of its own falls through to a change. The roll is still 8 to 12
      // then, so a TOML file is picked below.
      if (kind < 13) {
        std::vector<std::string> own;
        for (const auto& [path, text] : devices_[device]->folder().files) {
          // A is recorded as the maker of the shared files too, so ownership alone would let it
          // delete them; is_shared() keeps them in place.
          auto it = owner_.find(path);
          if (it != owner_.end() && it->second == device && !is_shared(path)) own.push_back(path);
        }
        if (!own.empty()) {
          delete_file(device, one_of(own));
          continue;
        }
      }
      const FileKind file_kind = kind < 55 ? FileKind::Toml : kind < 90 ? FileKind::Dict : FileKind::Note;
      std::vector<std::string> files = present(device, file_kind);
      // A device may hold no file of the drawn kind, and TOML then steps in. `shared` below still
      // follows the drawn kind, finds no match among the TOML files, and the random path stands.
      if (files.empty()) files = present(device, FileKind::Toml);
      if (files.empty()) continue;
      // Shared files half the time, so that devices meet on the same items.
      const std::vector<std::string>& shared = file_kind == FileKind::Toml   ? kSharedToml
                                               : file_kind == FileKind::Dict ? kSharedDict
                                                                             : kSharedNote;
      std::string path = one_of(files);
      if (chance(50)) {
        const std::string& wanted = one_of(shared);
        // A device may lack the wanted shared file at this moment, so it is taken only when it is
        // in the folder.
        if (std::find(files.begin(), files.end(), wanted) != files.end()) path = wanted;
      }
      // The second number is drawn only if the first did not choose an addition. That gives 35 %
      // additions, 0.65 * 0.75 = about 49 % changes and about 16 % deletions.
      const int what = pick(100) < 35 ? 0 : pick(100) < 75 ? 1 : 2;  // add, change, delete
      change_file(device, path, what);
    }
  }

  static bool is_shared(const std::string& path) {
    for (const auto* list : {&kSharedToml, &kSharedDict, &kSharedNote}) {
      if (std::find(list->begin(), list->end(), path) != list->end()) return true;
    }
    return false;
  }

  // ---- rounds ----
  struct Planned {
    int device = 0;
    int mode = 0;  // 0 runs through, 1 killed at a random moment, 2 killed at a core request
    int at = 0;    // ms, or the request's number
    // Empty if the service did not accept the request for a round.
    std::optional<std::uint64_t> round;
  };

  std::expected<void, std::string> round_step() {
    std::vector<int> order = {0, 1, 2};
    // Shuffling and then cutting the list gives a random group without repeats: one device in 50 %
    // of the steps, two in 30 %, all three in 20 %.
    std::shuffle(order.begin(), order.end(), rng_);
    const int roll = pick(100);
    order.resize(roll < 50 ? 1 : roll < 80 ? 2 : 3);
    std::vector<Planned> plans;
    std::string line = "rounds";
    for (int device : order) {
      Planned plan{device, 0, 0, std::nullopt};
      const int mode = pick(100);
      plan.mode = mode < 60 ? 0 : mode < 80 ? 1 : 2;
      // A random kill falls 0 to 149 ms after the rounds were asked for; a kill at a request falls
      // on the first to the fifth.
      plan.at = plan.mode == 1 ? pick(150) : plan.mode == 2 ? 1 + pick(5) : 0;
      line += std::string(" ") + kNames[device] +
              (plan.mode == 1   ? "(kill at " + std::to_string(plan.at) + " ms)"
               : plan.mode == 2 ? "(kill at request " + std::to_string(plan.at) + ")"
                                : "");
      plans.push_back(plan);
    }
    const bool outage = chance(10);
    // Both are drawn even without an outage, so they use up the same draws either way. The store
    // goes away after 0 to 299 ms and stays away for 100 to 799 ms.
    const int outage_at = pick(300), outage_for = 100 + pick(700);
    if (outage) line += " outage at " + std::to_string(outage_at) + " ms for " + std::to_string(outage_for) + " ms";

    // All rounds are asked for before any is waited for, so that they overlap. A refused request
    // is no error here; it shows up as "not started" below.
    for (auto& plan : plans) {
      SoakDevice& dev = *devices_[plan.device];
      // Set before the round is asked for, so that the round's first request already counts.
      if (plan.mode == 2) dev.kill_at_request(plan.at);
      auto round = dev.ask_round();
      ++figures_.rounds;
      if (round) plan.round = *round;
    }
    // The moments, in order: random kills and the store going away.
    std::vector<std::pair<int, std::function<void()>>> moments;
    for (auto& plan : plans) {
      // The lambda refers to the element inside `plans`, so that list must not grow or move from
      // here on.
      if (plan.mode == 1) moments.emplace_back(plan.at, [this, &plan] { devices_[plan.device]->kill(); });
    }
    if (outage) moments.emplace_back(outage_at, [this] { store_.stop(); });
    // Stable, so moments at the same millisecond keep the order they were added in: kills by
    // device, then the outage.
    std::stable_sort(moments.begin(), moments.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto start = Clock::now();
    for (auto& [at, act] : moments) {
      // Waits for a point in time and not for a length of time, so a slow kill does not push the
      // later moments back. A moment already past is acted on at once.
      std::this_thread::sleep_until(start + std::chrono::milliseconds(at));
      act();
    }
    if (outage) {
      ++figures_.outages;
      // An outage at 120 ms for 400 ms ends 520 ms after the start. The store is back before the
      // results are awaited.
      std::this_thread::sleep_until(start + std::chrono::milliseconds(outage_at + outage_for));
      if (auto ok = store_.resume(); !ok) return std::unexpected("the store did not come back: " + ok.error());
    }

    line += ":";
    for (auto& plan : plans) {
      SoakDevice& dev = *devices_[plan.device];
      std::string outcome;
      if (!plan.round) {
        outcome = "not started";
      } else if (auto done = dev.wait_round(*plan.round)) {
        outcome = quote_round(*done);
      } else if (dev.running()) {
        return std::unexpected(dev.name() + ": " + done.error() + "\n" + dev.log_tail(30));
      } else {
        outcome = "killed";
        if (plan.mode == 1) ++figures_.rounds_killed;
      }
      // Read before the order to kill is taken back with 0, and before a new start. Without the
      // reset, this step's number would still be set in the device's next round.
      const std::string struck = dev.struck_at();
      dev.kill_at_request(0);
      if (!struck.empty()) {
        ++figures_.killed_at_request;
        outcome = "killed at " + struck;
      }
      // Every device that took part leaves the step running, because the next round_step asks for
      // rounds without checking.
      if (!dev.running()) {
        if (auto ok = dev.start(); !ok) return std::unexpected(dev.name() + " did not start again: " + ok.error());
      }
      line += std::string(" ") + kNames[plan.device] + " " + outcome + ";";
    }
    note(line);
    observe_all();
    return {};
  }

  void observe_all() {
    for (int d = 0; d < 3; ++d) ledger_.observe(d, step_, devices_[d]->folder());
  }

  // Runs the devices one at a time without kills or outages until a whole cycle changes nothing.
  // At most 8 cycles of 3 rounds are made, 24 in all.
  std::expected<void, std::string> quiet() {
    if (auto ok = store_.resume(); !ok) return std::unexpected(ok.error());
    std::vector<std::map<std::string, std::string>> last;
    // step_ goes on from where the schedule stopped, so log lines and ledger entries keep rising
    // in order.
    for (int cycle = 0; cycle < kQuietCycles; ++cycle, ++step_) {
      bool moved = false;
      std::string line = "quiet";
      for (auto& device : devices_) {
        if (!device->running()) {
          if (auto ok = device->start(); !ok) return std::unexpected(ok.error());
        }
        auto round = device->ask_round();
        if (!round) return std::unexpected(device->name() + " sync_now: " + round.error());
        ++figures_.rounds;
        auto done = device->wait_round(*round);
        if (!done) return std::unexpected(device->name() + ": " + done.error() + "\n" + device->log_tail(30));
        Json last_round = done->value("last_round", Json());
        // A failed round counts as movement as well: it proves nothing about being settled, and
        // the next cycle tries again.
        if (!last_round.is_object() || !last_round.value("ok", false) || last_round.value("uploaded", 0) > 0 ||
            last_round.value("downloaded", 0) > 0) {
          moved = true;
        }
        line += " " + device->name() + " " + quote_round(*done) + ";";
      }
      note(line);
      observe_all();
      std::vector<std::map<std::string, std::string>> now;
      for (auto& device : devices_) now.push_back(device->folder().files);
      // Both conditions are needed: no round moved anything, and the folders equal those of the
      // cycle before. `last` starts out empty, so the first cycle can't pass.
      if (!moved && now == last) return {};
      last = std::move(now);
    }
    // Not settling is a result and no error. The folders are still judged, and failed() reports
    // the run.
    figures_.settled = false;
    return {};
  }

  // ---- the store ----
  int readable_in_store() {
    // Searches the files on disk directly, past the server, for tokens in plain form. Each hit
    // also becomes a line in the findings.
    auto found = readable_tokens(store_.files(), tokens_);
    for (const auto& token : found) figures_.findings.details.push_back("readable in the store: " + token);
    return static_cast<int>(found.size());
  }

  SoakOptions options_;
  std::mt19937_64 rng_;
  // Members are destroyed in reverse order, so the devices go before the store and before this
  // folder that holds theirs. Keep the declarations in this order.
  test::TempDir root_{"drel-soak"};
  Store store_;
  std::vector<std::unique_ptr<SoakDevice>> devices_;
  Ledger ledger_;
  SoakFigures figures_;
  std::set<std::string> tokens_;
  std::set<std::string> weights_;
  std::map<std::string, int> owner_;
  int step_ = 0;
};

// 3 in 120 rounds gives "25.0". Without rounds the answer is "0.0", which avoids a division by
// zero.
std::string per_thousand(int count, int rounds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", rounds > 0 ? count * 1000.0 / rounds : 0.0);
  return text;
}

}  // namespace

// The rates are worked out from the counts each time, so the sum of several schedules gets its own
// true rates and not an average. One lost value in 80 rounds reads "lost: 1 (12.5 per 1,000
// rounds)".
std::string SoakFigures::summary() const {
  const Findings& f = findings;
  std::string out = std::to_string(rounds) + " rounds (" + std::to_string(rounds_killed) +
                    " killed at a random moment, " + std::to_string(killed_at_request) + " at a core request), " +
                    std::to_string(outages) + " store outages, " + std::to_string(edits) + " edits, " +
                    std::to_string(values) + " values";
  if (!settled) out += ", NOT SETTLED";
  out += "\n";
  const std::pair<const char*, int> classes[] = {{"lost", f.lost},
                                                 {"stranded", f.stranded},
                                                 {"stale", f.stale},
                                                 {"stale seen", f.stale_seen},
                                                 {"returned", f.returned},
                                                 {"returned (justified)", f.returned_justified},
                                                 {"decided by a merge", f.merge_decided},
                                                 {"diverged", f.diverged},
                                                 {"unknown", f.unknown},
                                                 {"unreadable lines", f.strange},
                                                 {"readable in store", readable},
                                                 {"conflict copies", f.copies},
                                                 {"needless copies", f.needless_copies}};
  for (const auto& [name, count] : classes) {
    out += std::string("  ") + name + ": " + std::to_string(count) + " (" + per_thousand(count, rounds) +
           " per 1,000 rounds)\n";
  }
  return out;
}

std::expected<SoakFigures, std::string> run_soak(const SoakOptions& options) { return Run(options).go(); }

}  // namespace drel::soak
