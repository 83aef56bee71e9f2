/*
 * Plays the whole demonstration in a fixed order: start a store, start two devices, configure
 * them, share a key, then sync plain edits, a conflict and a dictionary merge, and take everything
 * down. The scenes share one Stage, which owns the processes and lists the folders to be gone at
 * the end, and each scene relies on the files and settings the previous ones left. Any step that
 * goes otherwise throws StoryBroke through must or check, and run_story turns it into an error
 * text with the devices' last log lines.
 */
#include "story.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/service_device.h"
#include "servers/servers.h"

namespace drel::demo {
namespace {

namespace fs = std::filesystem;
using test::Json;
using test::ServiceDevice;

// The first thing that did not happen as the story says; caught at the story's edge.
struct StoryBroke {
  std::string what;
};

// Unwraps a result or ends the story, with the step's name in front of the error. The value is
// moved out, so the caller owns it.
template <typename T>
T must(std::expected<T, std::string> outcome, const std::string& doing) {
  if (!outcome) throw StoryBroke{doing + ": " + outcome.error()};
  return std::move(*outcome);
}

// Chosen over the template for results without a value, where there is nothing to move out.
void must(std::expected<void, std::string> outcome, const std::string& doing) {
  if (!outcome) throw StoryBroke{doing + ": " + outcome.error()};
}

// The message is built before the call even when the condition holds, so its expression must be
// valid on success too. That is why callers test a result before they put its error or exit code
// into the text.
void check(bool holds, const std::string& what) {
  if (!holds) throw StoryBroke{what};
}

// Shows a file's text on one line: a tab and a line feed become \t and \n, and other bytes pass
// unchanged, which keeps UTF-8 characters whole.
std::string shown_text(const std::optional<std::string>& text) {
  if (!text) return "(no such file)";
  std::string shown;
  for (char c : *text) {
    shown += c == '\n' ? std::string("\\n") : c == '\t' ? std::string("\\t") : std::string(1, c);
  }
  return "\"" + shown + "\"";
}

// The same header goes into every version of the dictionary the story writes, so the two devices'
// versions differ only in the entries after it. It has to be defined above kFirstFiles, which uses
// it during initialization.
const std::string kHead = "---\nname: mine\nversion: \"1\"\n...\n";
// The names the user gave the two devices; each service derives its device id from its own.
const std::string kNameA = "Study PC";
const std::string kNameB = "Laptop";

// Everything the story made, in the order it must go away: devices first, then the store.
struct Stage {
  Narrator& say;
  std::unique_ptr<test_servers::ServerProcess> store;
  Json backend;
  std::string password;
  std::unique_ptr<ServiceDevice> a;
  std::unique_ptr<ServiceDevice> b;
  std::vector<fs::path> made;  // folders that must be gone at the end

  // Also runs when the story breaks off half way. Resetting an empty pointer does nothing, so it
  // is harmless after stop_everything has emptied them.
  ~Stage() {
    a.reset();
    b.reset();
    store.reset();
  }
};

Json settings(const std::string& device_name, const Json& backend) {
  Json s{{"enabled", true}, {"mode", "manual"}, {"device_name", device_name}};
  // A null backend leaves the key out altogether, which is how the first hello says that there is
  // no store yet.
  if (!backend.is_null()) s["backend"] = backend;
  return s;
}

// Runs a round on one device and tells it.
Json round_on(Stage& stage, ServiceDevice& device) {
  // sync returns only when the round is over, so the follow after it can tell the round's start
  // and result together. A failed sync throws before anything is told.
  Json done = must(device.sync(), device.label() + " sync_now");
  stage.say.follow(device);
  return done;
}

void start_store(Stage& stage) {
  stage.say.scene("A WebDAV store on this machine");
  const test_servers::Credentials login{"demo", "demo-webdav-password"};
  auto server = test_servers::start_apache_webdav(login);
  check(server.has_value(), "the WebDAV store did not start: " + (server ? std::string() : server.error()));
  stage.store = std::move(*server);
  // Noted at once, so that stop_everything can check that the folder really went away with the
  // server.
  stage.made.push_back(stage.store->dir());
  const std::string origin = "http://127.0.0.1:" + std::to_string(stage.store->port());
  // The port is known only once the server runs. The password stays out of this record and reaches
  // each service through set_secret.
  stage.backend = Json{{"type", "webdav"}, {"url", origin + "/dav/demo-library"}, {"user", login.user}};
  stage.password = login.password;
  stage.say.say("Apache with WebDAV listens on " + origin + "/dav/ (pid " + std::to_string(stage.store->pid()) + ")");
  stage.say.say("its files: " + stage.store->dir().string());
  stage.say.say("the library will live at " + stage.backend["url"].get<std::string>() + ", user \"" + login.user +
                "\"");
}

std::unique_ptr<ServiceDevice> start_device(Stage& stage, const std::string& label, const std::string& name,
                                            const StoryOptions& options) {
  test::FakeCoreOptions core;
  core.program = options.service;
  auto device = std::make_unique<ServiceDevice>(label, core);
  // Set before hello, because hello already waits and has to notice an interruption.
  device->keep_going = options.keep_going;
  stage.made.push_back(device->core().root());
  stage.say.step(*device, "\"" + name + "\": drel_input_sync, pid " + std::to_string(device->pid()));
  stage.say.say("   user folder  " + device->user_dir().string());
  stage.say.say("   state folder " + device->state_dir().string());
  must(device->hello(settings(name, nullptr)), label + " hello");
  stage.say.follow(*device);
  return device;
}

void start_devices(Stage& stage, const StoryOptions& options) {
  stage.say.scene("Two devices start: the core sends each its \"hello\" (no store yet)");
  stage.a = start_device(stage, "A", kNameA, options);
  stage.b = start_device(stage, "B", kNameB, options);
}

void configure(Stage& stage) {
  stage.say.scene("The user picks the WebDAV store on both devices");
  for (ServiceDevice* device : {stage.a.get(), stage.b.get()}) {
    // The name must be the one sent in hello, since the service derives its device id from it.
    const std::string& name = device == stage.a.get() ? kNameA : kNameB;
    stage.say.step(*device, "core -> settings: enabled, manual rounds, WebDAV backend");
    device->send_settings(settings(name, stage.backend));
    // The settings frame has no reply; the status that shows the store is the answer.
    for (int i = 0; i < 500 && device->status().value("phase", "") != "needs_setup"; ++i) {
      // At most 500 waits of 20 ms, 10 s in all. Running out is not an error here; the check below
      // decides, after follow has told the phases seen so far.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stage.say.follow(*device);
    check(device->status().value("phase", "") == "needs_setup", device->label() + " did not take the store settings");
    must(device->command("set_secret", {{"password", stage.password}}), device->label() + " set_secret");
    stage.say.step(*device, "set_secret (the WebDAV password, kept sealed in the state folder) -> ok");
    stage.say.follow(*device);
  }
}

std::string create_library(Stage& stage) {
  ServiceDevice& a = *stage.a;
  stage.say.scene("A creates the library");
  Json tested = must(a.command("test_connection", {{"create_base", true}}), "A test_connection");
  stage.say.step(a, "test_connection {create_base: true} -> store reachable, library there: " +
                        std::string(tested.value("remote_initialized", false) ? "yes" : "not yet"));
  Json created = must(a.command("create_key"), "A create_key");
  // The group count told below takes the key as groups of four characters with one separator
  // between them, so n groups are 5n - 1 characters long: 39 characters give (39 + 1) / 5 = 8. A
  // missing key becomes empty and fails the check.
  const std::string key = created.value("key", "");
  check(!key.empty(), "create_key gave no key");
  // The key opens everything in the store: the story shows only its first group.
  stage.say.step(a, "create_key -> a new sync key \"" + key.substr(0, 4) + "-…\" (" +
                        std::to_string((key.size() + 1) / 5) + " groups; the user carries it to the other device)");
  stage.say.follow(a);
  return key;
}

void join_library(Stage& stage, const std::string& key) {
  ServiceDevice& b = *stage.b;
  stage.say.scene("B joins the library with A's key");
  must(b.command("import_key", {{"key", key}}), "B import_key");
  stage.say.step(b, "import_key -> ok: the key opens the library's header");
  stage.say.follow(b);
  // Here the refusal is the expected outcome, so the result is not passed to must. command is used
  // instead of sync, because no round is to be waited for.
  auto early = b.command("sync_now");
  check(!early.has_value(), "B synced before it confirmed its identity");
  stage.say.step(b, "sync_now -> refused: \"" + early.error() + "\"");
  Json who = must(b.command("confirm_identity"), "B confirm_identity");
  stage.say.step(
      b, "confirm_identity -> device \"" + who.value("device", "") + "\" in group \"" + who.value("group", "") + "\"");
  stage.say.follow(b);
}

// A map, so files are written and checked in path order. notes.txt and mine.dict.yaml are also the
// common starting point that the conflict and dictionary scenes edit on both devices.
const std::map<std::string, std::string> kFirstFiles = {
    {"default.custom.yaml", "patch:\n  menu/page_size: 7\n"},
    {"notes/plan.txt", "周一 买菜\n周二 还书\n"},
    {"notes.txt", "下午开会\n"},
    {"mine.dict.yaml", kHead + "早上\tzao shang\n"},
};

void edits_travel(Stage& stage) {
  ServiceDevice& a = *stage.a;
  ServiceDevice& b = *stage.b;
  stage.say.scene("Files written on A arrive on B");
  for (const auto& [path, content] : kFirstFiles) {
    a.write(path, content);
    stage.say.step(a, "writes " + path + " " + shown_text(content));
  }
  // A has to go first: its round puts the files into the store, and only then can B's round fetch
  // them.
  round_on(stage, a);
  round_on(stage, b);
  for (const auto& [path, content] : kFirstFiles) {
    auto arrived = b.read(path);
    // A missing file is an empty optional, which equals no content, so it fails here as well.
    check(arrived == content, "B's " + path + " is " + shown_text(arrived) + ", expected " + shown_text(content));
    stage.say.step(b, "has " + path + " " + shown_text(arrived));
  }
}

void conflict(Stage& stage) {
  ServiceDevice& a = *stage.a;
  ServiceDevice& b = *stage.b;
  stage.say.scene("The same plain file edited on both devices before a round");
  const std::string mine_a = "下午三点开会（A 改的）\n";
  const std::string mine_b = "下午四点开会（B 改的）\n";
  a.write("notes.txt", mine_a);
  stage.say.step(a, "writes notes.txt " + shown_text(mine_a));
  b.write("notes.txt", mine_b);
  stage.say.step(b, "writes notes.txt " + shown_text(mine_b));
  // Both edits exist before either round. A's round stores its version, and B's round then meets
  // it with a local edit of its own.
  round_on(stage, a);
  Json done = round_on(stage, b);

  std::vector<std::string> copies;
  for (const auto& path : b.files()) {
    if (path.find(".conflict-") != std::string::npos) copies.push_back(path);
  }
  // Exactly one is required because copies[0] is read below, and a second would mean a conflict
  // the story did not cause.
  check(copies.size() == 1, "B should keep exactly one conflict copy, it has " + std::to_string(copies.size()));
  // Compared as a set, so it does not matter which edit ended up in notes.txt and which in the
  // copy. A missing file counts as empty text and makes the sets differ.
  const std::set<std::string> kept{b.read("notes.txt").value_or(""), b.read(copies[0]).value_or("")};
  check(kept == std::set<std::string>{mine_a, mine_b}, "B lost one of the two edits of notes.txt");
  stage.say.step(b, "keeps both edits: notes.txt " + shown_text(b.read("notes.txt")));
  stage.say.step(b, "                  " + copies[0] + " " + shown_text(b.read(copies[0])));
  std::string listed;
  for (const auto& path : done.value("conflict_paths", Json::array())) listed += " " + path.get<std::string>();
  stage.say.step(b, "status: conflicts " + std::to_string(done.value("conflicts", 0)) + ", conflict_paths:" + listed);

  // A's second round brings it whatever B's round settled on for notes.txt.
  round_on(stage, a);
  check(a.read("notes.txt") == b.read("notes.txt"), "A and B do not agree on notes.txt");
  stage.say.step(a, "notes.txt " + shown_text(a.read("notes.txt")) + " (the copy stays on B, where the user decides)");
}

void dictionary_merge(Stage& stage) {
  ServiceDevice& a = *stage.a;
  ServiceDevice& b = *stage.b;
  stage.say.scene("A dictionary edited on both devices: merged entry by entry");
  a.write("mine.dict.yaml", kHead + "早上\tzao shang\n中午\tzhong wu\n");
  stage.say.step(a, "adds 中午 to mine.dict.yaml");
  b.write("mine.dict.yaml", kHead + "早上\tzao shang\n晚上\twan shang\n");
  stage.say.step(b, "adds 晚上 to mine.dict.yaml");
  // Three rounds are needed: A stores 中午, B merges it with its own 晚上 and stores the result, and A
  // fetches that. After two, A would still lack 晚上.
  round_on(stage, a);
  round_on(stage, b);
  round_on(stage, a);
  for (ServiceDevice* device : {&a, &b}) {
    const std::string text = device->read("mine.dict.yaml").value_or("");
    // Each entry is searched for with its tab, code and line feed, so a cut or joined line does
    // not pass.
    for (std::string_view word : {"早上\tzao shang\n", "中午\tzhong wu\n", "晚上\twan shang\n"}) {
      check(text.find(word) != std::string::npos,
            device->label() + "'s mine.dict.yaml lacks an entry: " + shown_text(text));
    }
  }
  check(a.read("mine.dict.yaml") == b.read("mine.dict.yaml"), "A and B hold different dictionaries");
  stage.say.say("both now hold mine.dict.yaml with all three entries:");
  const std::string text = *b.read("mine.dict.yaml");
  // A last line without a line feed is still printed: for "a\nb" the second pass ends at 3 and
  // sets start to 4, past the end.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    stage.say.say("   | " + text.substr(start, end - start));
    start = end + 1;
  }
}

void stop_everything(Stage& stage) {
  stage.say.scene("The core stops both services; the store and the temporary folders go away");
  for (auto* device : {&stage.a, &stage.b}) {
    const std::string label = (*device)->label();
    auto code = (*device)->stop();
    // An empty optional, meaning no exit within the time limit, is not equal to 0 and fails too.
    check(code == 0,
          label + "'s service did not stop cleanly (exit code " + (code ? std::to_string(*code) : "none") + ")");
    stage.say.say(label + "  shutdown -> exit code 0");
    device->reset();
  }
  // Goes after both services have exited, so neither loses its store while running. The folders
  // are checked only once their owners are destroyed.
  stage.store.reset();
  for (const auto& path : stage.made) {
    check(!fs::exists(path), "still there: " + path.string());
  }
  stage.say.say("the store is stopped; removed " + std::to_string(stage.made.size()) + " temporary folders");
}

// The last lines a device's service logged, to show why a step did not happen.
std::string log_tail(const std::unique_ptr<ServiceDevice>& device) {
  // Empty when the story broke before this device was started or after it was stopped.
  if (!device) return {};
  auto lines = device->core().log_texts();
  // Shows at most 12 lines: of 30 it starts at 18, and of 5 at 0, where a plain subtraction would
  // wrap around.
  const std::size_t from = lines.size() > 12 ? lines.size() - 12 : 0;
  std::string tail = "\n  last lines of " + device->label() + "'s log:";
  for (std::size_t i = from; i < lines.size(); ++i) tail += "\n    " + lines[i];
  return tail;
}

}  // namespace

std::expected<void, std::string> run_story(const StoryOptions& options, Narrator& narrator) {
  // Declared outside the try block, so the devices still exist in the handler and their logs can
  // be read. Stage's destructor cleans up after the return value is built.
  Stage stage{narrator, {}, {}, {}, {}, {}, {}};
  try {
    narrator.title("drelinput sync: a demonstration");
    narrator.say("Two devices keep one user folder in step through an end-to-end encrypted WebDAV store.");
    narrator.say("Each device is a real drel_input_sync process; this program plays the input method's core");
    narrator.say("for both: it sends them frames, answers their requests, edits their user folders and");
    narrator.say("prints what they report in their status frames.");
    start_store(stage);
    start_devices(stage, options);
    configure(stage);
    join_library(stage, create_library(stage));
    edits_travel(stage);
    conflict(stage);
    dictionary_merge(stage);
    stop_everything(stage);
    narrator.end("Done: every step happened as told.");
    return {};
  } catch (const StoryBroke& broke) {
    return std::unexpected(broke.what + log_tail(stage.a) + log_tail(stage.b));
  } catch (const std::exception& e) {
    // Catches what the story's own checks do not throw, such as JSON type errors or file system
    // errors.
    return std::unexpected(std::string("the harness failed: ") + e.what());
  }
}

}  // namespace drel::demo
