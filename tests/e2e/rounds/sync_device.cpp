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
    : store_(std::move(store)), name_(std::move(name)), state_folder_(state_folder) {
  FakeCoreOptions options;
  for (const auto& [name, value] : store_.env) options.env[name] = value;
  first_ = std::make_unique<FakeCore>(options);
  core_ = first_.get();
  fs::create_directories(first_->user_dir());
  start();
}

SyncDevice::~SyncDevice() {
  core_->send_shutdown();
  core_->wait_exit();
}

void SyncDevice::start() {
  answer_as_quiet_core(*core_);
  core_->answer("config.reload", [this](const Json&) {
    if (auto hook = std::exchange(reload_hook_, nullptr)) hook();
    return Json{{"result", Json::object()}};
  });
  core_->send(Json{{"type", "hello"},
                   {"suffix", "test"},
                   {"userdata_dir", first_->user_dir().string()},
                   {"state_dir", state_dir().string()},
                   {"settings", settings()},
                   {"portable", false}});
  EXPECT_TRUE(core_->next_of_type("status").has_value()) << name_ << " did not start";
}

fs::path SyncDevice::state_dir() const {
  return state_folder_ == StateFolder::UserFolder ? first_->user_dir() : first_->state_dir();
}

Json SyncDevice::settings() const {
  return Json{{"enabled", true}, {"mode", mode_}, {"device_name", name_}, {"backend", store_.backend}};
}

void SyncDevice::set_mode(const std::string& mode) {
  mode_ = mode;
  core_->send_settings(settings());
}

void SyncDevice::on_reload(std::function<void()> hook) { reload_hook_ = std::move(hook); }

Json SyncDevice::run(std::string_view op, const Json& args) {
  return command_outcome(*core_, next_id_++, op, args, kRoundWait);
}

Json SyncDevice::ok(std::string_view op, const Json& args) {
  Json result = run(op, args);
  EXPECT_TRUE(result.is_object()) << name_ << " " << op << ": " << result.dump();
  return result;
}

Json SyncDevice::status() const {
  auto frames = core_->frames();
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    if (it->value("type", "") == "status") return *it;
  }
  return Json::object();
}

Json SyncDevice::wait_round(std::uint64_t after) {
  const auto deadline = std::chrono::steady_clock::now() + kRoundWait;
  while (std::chrono::steady_clock::now() < deadline) {
    Json last = status();
    if (last.value("round", 0ull) > after && last.value("phase", "") != "syncing") {
      rounds_ = last["round"];
      return last;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << name_ << ": no round finished; log:\n" << core_->log();
  return Json::object();
}

Json SyncDevice::sync() {
  const std::uint64_t before = status().value("round", 0ull);
  Json reply = ok("sync_now");
  EXPECT_EQ(reply.value("queued", false), true) << reply.dump();
  return wait_round(before);
}

void SyncDevice::write(const std::string& path, const std::string& content) {
  fs::path file = first_->user_dir() / path;
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

std::optional<std::string> SyncDevice::read(const std::string& path) const {
  std::ifstream in(first_->user_dir() / path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void SyncDevice::remove(const std::string& path) { fs::remove(first_->user_dir() / path); }

std::vector<std::string> SyncDevice::files_with(std::string_view part) const {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(first_->user_dir())) {
    std::string relative = fs::relative(entry.path(), first_->user_dir()).generic_string();
    if (entry.is_regular_file() && relative.find(part) != std::string::npos) found.push_back(relative);
  }
  std::sort(found.begin(), found.end());
  return found;
}

Json SyncDevice::state() const {
  std::ifstream in(state_dir() / "state.json", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return Json::parse(s.str(), nullptr, false);
}

void SyncDevice::kill() {
  ::kill(core_->pid(), SIGKILL);
  core_->wait_exit();
}

void SyncDevice::restart() {
  FakeCoreOptions options;
  options.isolate_secret_key = false;
  options.env["DREL_SECRET_KEY_FILE"] = (first_->root() / "secret-store.key").string();
  for (const auto& [name, value] : store_.env) options.env[name] = value;
  later_ = std::make_unique<FakeCore>(options);
  core_ = later_.get();
  next_id_ = 1;
  start();
}

}  // namespace drel::test
