/*
 * Drives one sync service process through the fake core: it sends hello, settings and commands,
 * waits with deadlines for what comes back, and edits the device's user folder directly. hello has
 * to come before the rest; command then matches replies by id, and sync builds on command and on
 * wait_round, which watches the newest status frame. These waits run in short slices and ask ended
 * between them, so an exited service or an interruption ends them early with a text.
 */
#include "core/service_device.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

namespace drel::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kPoll = std::chrono::milliseconds(20);

}  // namespace

ServiceDevice::ServiceDevice(std::string label, FakeCoreOptions options, std::optional<DeviceFolders> folders)
    : label_(std::move(label)), core_(std::move(options)), folders_(std::move(folders)) {
  if (folders_) {
    fs::create_directories(folders_->user);
    fs::create_directories(folders_->state);
  }
  answer_as_quiet_core(core_);
}

ServiceDevice::~ServiceDevice() {
  // A service that already ended gets no second shutdown; a running one can hold the destructor
  // for up to command_timeout.
  if (!core_.exited()) stop();
}

std::expected<void, std::string> ServiceDevice::hello(const Json& settings) {
  core_.send(Json{{"type", "hello"},
                  {"suffix", "demo"},
                  {"userdata_dir", user_dir().string()},
                  {"state_dir", state_dir().string()},
                  {"settings", settings},
                  {"portable", false}});
  const auto deadline = Clock::now() + command_timeout;
  while (Clock::now() < deadline) {
    if (core_.next_of_type("status", kPoll)) return {};
    if (auto why = ended()) return std::unexpected(*why);
  }
  return std::unexpected(label_ + ": the service sent no status after its hello");
}

void ServiceDevice::send_settings(const Json& settings) { core_.send_settings(settings); }

std::expected<Json, std::string> ServiceDevice::command(std::string_view op, const Json& args) {
  // Ids count up from 1 and are not reused, so a reply that arrives after its command timed out is
  // not taken for a later command's.
  const std::uint64_t id = next_id_++;
  core_.send_command(id, op, args);
  const auto deadline = Clock::now() + command_timeout;
  while (Clock::now() < deadline) {
    if (auto reply = core_.reply_to(id, std::chrono::milliseconds(200))) {
      // The key's presence decides, and its value must be a string or get throws. A reply with
      // neither key is a success with a null result.
      if (reply->contains("error")) return std::unexpected((*reply)["error"].get<std::string>());
      return reply->contains("result") ? (*reply)["result"] : Json();
    }
    if (auto why = ended()) return std::unexpected(*why);
  }
  return std::unexpected(label_ + ": no reply to " + std::string(op));
}

Json ServiceDevice::outcome(std::string_view op, const Json& args) {
  auto reply = command(op, args);
  return reply ? std::move(*reply) : Json(std::move(reply.error()));
}

std::expected<Json, std::string> ServiceDevice::sync() {
  auto reply = command("sync_now");
  if (!reply) return std::unexpected(reply.error());
  if (reply->contains("ticket")) return wait_round((*reply)["ticket"].get<std::uint64_t>());
  // Without a ticket the next round is awaited: after a status with round 4 that is 5, and before
  // any status it is 1.
  return wait_round(status().value("round", std::uint64_t{0}) + 1);
}

std::expected<Json, std::string> ServiceDevice::wait_round(std::uint64_t round) {
  const auto deadline = Clock::now() + round_timeout;
  while (Clock::now() < deadline) {
    Json last = status();
    // A later round also satisfies the wait, since frames may have moved past the one asked for.
    // With round 3 wanted, a frame showing 3 while "syncing" is not enough; the loop goes on until
    // the phase changes.
    if (last.value("round", std::uint64_t{0}) >= round && last.value("phase", "") != "syncing") return last;
    if (auto why = ended()) return std::unexpected(*why);
    std::this_thread::sleep_for(kPoll);
  }
  return std::unexpected(label_ + ": round " + std::to_string(round) + " did not finish");
}

Json ServiceDevice::status() const {
  auto frames = core_.frames();
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    if (it->value("type", "") == "status") return *it;
  }
  return Json::object();
}

std::vector<Json> ServiceDevice::new_status_frames() {
  auto frames = core_.frames();
  std::vector<Json> fresh;
  // frames_seen_ is an index into the whole frame list: 5 seen and 8 present means 5, 6 and 7 are
  // looked at. Frames of other types advance it too.
  for (std::size_t i = frames_seen_; i < frames.size(); ++i) {
    if (frames[i].value("type", "") == "status") fresh.push_back(frames[i]);
  }
  frames_seen_ = frames.size();
  return fresh;
}

std::vector<std::string> ServiceDevice::log_texts_starting(std::string_view prefix) const {
  std::vector<std::string> found;
  for (auto& text : core_.log_texts()) {
    if (text.starts_with(prefix)) found.push_back(std::move(text));
  }
  return found;
}

void ServiceDevice::write(const std::string& path, const std::string& content) const {
  fs::path file = user_dir() / path;
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

std::optional<std::string> ServiceDevice::read(const std::string& path) const {
  std::ifstream in(user_dir() / path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  // An empty file gives an empty string, a file that cannot be opened gives nullopt.
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> ServiceDevice::files() const {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(user_dir())) {
    if (entry.is_regular_file()) found.push_back(fs::relative(entry.path(), user_dir()).generic_string());
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::optional<int> ServiceDevice::stop() {
  core_.send_shutdown();
  return core_.wait_exit(command_timeout);
}

std::optional<std::string> ServiceDevice::ended() {
  // Interruption is reported ahead of an exit code. stop does not come through here, so clean-up
  // still waits for the service after an interruption.
  if (keep_going && !keep_going()) return label_ + ": interrupted";
  auto code = core_.wait_exit(std::chrono::milliseconds(0));
  if (!code) return std::nullopt;
  // The fake core's child ends with 127 when the program could not be executed at all.
  const std::string why = *code == 127 ? ", the program could not be started" : "";
  return label_ + ": the service ended (exit code " + std::to_string(*code) + why + ")";
}

}  // namespace drel::test
