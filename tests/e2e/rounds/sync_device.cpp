/*
 * Drives one service process through a round: settings go out at start, commands get replies, and
 * a round's end is found by polling status frames for a higher round number. Commands and status
 * go through service_, which points at first_ until a restart moves it to later_. File access
 * stays on first_, so paths remain the same across restarts.
 */
#include "sync_device.h"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace drel::test {
namespace {

namespace fs = std::filesystem;

constexpr auto kRoundWait = std::chrono::seconds(120);

}  // namespace

SyncDevice::SyncDevice(StoreAccess store, std::string name, StateFolder state_folder)
    : store_(std::move(store)), name_(std::move(name)) {
  FakeCoreOptions options;
  for (const auto& [name, value] : store_.env) options.env[name] = value;
  std::optional<DeviceFolders> folders;
  // One path serves as both folders; left unset, the choice of folders falls to ServiceDevice.
  if (state_folder == StateFolder::UserFolder) folders = DeviceFolders{shared_folder_.path(), shared_folder_.path()};
  first_ = std::make_unique<ServiceDevice>(name_, options, folders);
  first_->command_timeout = kRoundWait;
  service_ = first_.get();
  start();
}

SyncDevice::~SyncDevice() {
  service_->core().send_shutdown();
  service_->core().wait_exit();
}

void SyncDevice::start() {
  // Registered before hello() so that a reload request during startup finds its answer, and again
  // on each start because a restart brings a new core.
  service_->core().answer("config.reload", [this](const Json&) {
    // The exchange empties reload_hook_ before the call, so the hook runs once and may set a
    // successor through on_reload().
    if (auto hook = std::exchange(reload_hook_, nullptr)) hook();
    return Json{{"result", Json::object()}};
  });
  auto started = service_->hello(settings());
  EXPECT_TRUE(started.has_value()) << name_ << " did not start: " << (started ? "" : started.error());
}

Json SyncDevice::settings() const {
  return Json{{"enabled", true}, {"mode", mode_}, {"device_name", name_}, {"backend", store_.backend}};
}

void SyncDevice::set_mode(const std::string& mode) {
  // Kept in mode_ so that a later restart() starts with the same mode.
  mode_ = mode;
  service_->send_settings(settings());
}

void SyncDevice::on_reload(std::function<void()> hook) { reload_hook_ = std::move(hook); }

Json SyncDevice::run(std::string_view op, const Json& args) { return service_->outcome(op, args); }

Json SyncDevice::ok(std::string_view op, const Json& args) {
  Json result = run(op, args);
  EXPECT_TRUE(result.is_object()) << name_ << " " << op << ": " << result.dump();
  return result;
}

Json SyncDevice::status() const { return service_->status(); }

Json SyncDevice::wait_round(std::uint64_t after) {
  const auto deadline = std::chrono::steady_clock::now() + kRoundWait;
  while (std::chrono::steady_clock::now() < deadline) {
    Json last = status();
    // With `after` 3, a frame of round 4 still "syncing" keeps the loop going; round 4 in another
    // phase ends it. A frame without a round counts as 0 and never matches.
    if (last.value("round", 0ull) > after && last.value("phase", "") != "syncing") {
      rounds_ = last["round"];
      return last;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << name_ << ": no round finished; log:\n" << service_->core().log();
  return Json::object();
}

Json SyncDevice::sync() {
  // Read before the command: a quick round could otherwise be counted already, and the wait would
  // then expect one more.
  const std::uint64_t before = status().value("round", 0ull);
  Json reply = ok("sync_now");
  EXPECT_EQ(reply.value("queued", false), true) << reply.dump();
  return wait_round(before);
}

void SyncDevice::write(const std::string& path, const std::string& content) { first_->write(path, content); }

std::optional<std::string> SyncDevice::read(const std::string& path) const { return first_->read(path); }

void SyncDevice::remove(const std::string& path) { fs::remove(first_->user_dir() / path); }

std::vector<std::string> SyncDevice::files_with(std::string_view part) const {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(first_->user_dir())) {
    std::string relative = fs::relative(entry.path(), first_->user_dir()).generic_string();
    // Matches anywhere in the relative path, folder names included; an empty `part` matches every
    // file.
    if (entry.is_regular_file() && relative.find(part) != std::string::npos) found.push_back(relative);
  }
  std::sort(found.begin(), found.end());
  return found;
}

Json SyncDevice::state() const {
  std::ifstream in(state_dir() / "state.json", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  // Without exceptions, a missing or incomplete file gives a discarded value.
  return Json::parse(s.str(), nullptr, false);
}

void SyncDevice::kill() {
  ::kill(service_->pid(), SIGKILL);
  service_->core().wait_exit();
}

void SyncDevice::restart() {
  FakeCoreOptions options;
  options.isolate_secret_key = false;
  // The new process takes the key file under the first core's root.
  options.env["DREL_SECRET_KEY_FILE"] = (first_->core().root() / "secret-store.key").string();
  for (const auto& [name, value] : store_.env) options.env[name] = value;
  later_ = std::make_unique<ServiceDevice>(name_, options, DeviceFolders{user_dir(), state_dir()});
  later_->command_timeout = kRoundWait;
  // Must precede start(), which talks to whatever service_ points at.
  service_ = later_.get();
  start();
}

}  // namespace drel::test
