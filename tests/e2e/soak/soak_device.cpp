/*
 * Runs one service process at a time over folders that stay, answers its requests as the core
 * would, and kills it at once or at a counted request. start() has to come before commands, rounds
 * and arming, since it creates the process and a new Arm that the request handlers share. A
 * handler counts the Arm down, notes the request it struck at and sends SIGKILL. The file methods
 * work straight on the user folder and need no process.
 */
#include "soak_device.h"

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace drel::soak {
namespace {

namespace fs = std::filesystem;

// Every request a quiet core answers at once; each is a moment a round can be killed at.
constexpr std::string_view kRequests[] = {"data.editSessions",   "data.beginEdit",    "data.endEdit",
                                          "extensions.suspend",  "extensions.resume", "compat.reload",
                                          "schema.reloadFiles",  "theme.reloadFiles", "dict.reload",
                                          "softkeyboard.reload", "config.reload"};

// With DREL_SOAK_LOG_DIR set, every process's log is kept there (one file per device), so a
// long run's finding can be traced through the rounds that led to it. The logs are held in
// memory until the device goes: writing them out at every restart slows the schedule enough
// to change where its timed kills land, and so the run it was meant to trace.
const char* kept_log_dir() { return std::getenv("DREL_SOAK_LOG_DIR"); }

}  // namespace

SoakDevice::SoakDevice(std::string name, fs::path root, Json backend)
    : name_(std::move(name)), root_(std::move(root)), backend_(std::move(backend)) {
  fs::create_directories(user_dir());
  fs::create_directories(root_ / "state");
}

SoakDevice::~SoakDevice() {
  // Stopping comes before keep_log(), so the lines written during shutdown are part of the kept
  // log.
  if (service_ && !service_->core().exited()) service_->stop();
  keep_log();
  if (const char* dir = kept_log_dir(); dir != nullptr) {
    fs::create_directories(dir);
    std::ofstream(fs::path(dir) / (name_ + ".log"), std::ios::binary | std::ios::app) << kept_log_;
  }
}

// Called once for each process, just before its ServiceDevice goes away, in start() or in the
// destructor. A further call would add the same log twice.
void SoakDevice::keep_log() {
  if (service_ && kept_log_dir() != nullptr) {
    kept_log_ += "==== process " + std::to_string(service_->pid()) + "\n" + service_->core().log();
  }
}

std::expected<void, std::string> SoakDevice::start() {
  // A process that still runs is killed first, so two of them never work on this device's folders
  // together. Its log has to be taken before reset() destroys it.
  if (service_ && !service_->core().exited()) kill();
  keep_log();
  service_.reset();
  test::FakeCoreOptions options;
  options.isolate_secret_key = false;
  // The key file sits beside the folders that outlive the process, so a restarted service can
  // still open the secrets its predecessor saved.
  options.env["DREL_SECRET_KEY_FILE"] = (root_ / "secret-store.key").string();
  service_ = std::make_unique<test::ServiceDevice>(name_, options, test::DeviceFolders{user_dir(), root_ / "state"});
  service_->round_timeout = std::chrono::seconds(240);
  // Handlers of the previous process keep their own Arm through the shared pointer, so a late
  // request there cannot count down the new one. This also empties struck_at(), which must
  // therefore be read before a restart.
  arm_ = std::make_shared<Arm>();
  arm_->pid = service_->pid();
  for (std::string_view method : kRequests) {
    const bool sessions = method == "data.editSessions";
    service_->core().answer(std::string(method), [arm = arm_, method, sessions](const Json&) -> std::optional<Json> {
      // fetch_sub gives the value before the subtraction. Armed with 3, the requests see 3, 2 and
      // 1, and the third strikes. Just one caller can see 1, even if requests overlap, and an
      // unarmed counter is left alone.
      if (arm->left.load() > 0 && arm->left.fetch_sub(1) == 1) {
        {
          // The name is stored before the signal is sent, so whoever notices the death already
          // finds it in struck_at().
          std::lock_guard lock(arm->mutex);
          arm->struck = std::string(method);
        }
        ::kill(arm->pid.load(), SIGKILL);
        return std::nullopt;
      }
      return Json{{"result", sessions ? Json::array() : Json::object()}};
    });
  }
  // The hello goes out after the handlers are in place, so requests made while starting are
  // answered too.
  return service_->hello(Json{{"enabled", true}, {"mode", "manual"}, {"device_name", name_}, {"backend", backend_}});
}

bool SoakDevice::running() const { return service_ && !service_->core().exited(); }

std::expected<Json, std::string> SoakDevice::command(std::string_view op, const Json& args) {
  return service_->command(op, args);
}

void SoakDevice::kill_at_request(int count) {
  {
    // Cleared before the counter is set. The other way round, a strike in between could be wiped
    // out.
    std::lock_guard lock(arm_->mutex);
    arm_->struck.clear();
  }
  arm_->left = count;
}

std::string SoakDevice::struck_at() const {
  std::lock_guard lock(arm_->mutex);
  return arm_->struck;
}

void SoakDevice::kill() {
  if (!service_) return;
  // Disarms first, so that no handler signals the pid later, and leaves `struck` readable. The
  // wait then lets the process end before a caller touches the folders.
  arm_->left = 0;
  if (!service_->core().exited()) ::kill(service_->pid(), SIGKILL);
  service_->core().wait_exit(std::chrono::seconds(30));
}

std::expected<std::uint64_t, std::string> SoakDevice::ask_round() {
  auto reply = service_->command("sync_now");
  if (!reply) return std::unexpected(reply.error());
  if (reply->contains("ticket")) return (*reply)["ticket"].get<std::uint64_t>();
  // Without a ticket, the round to wait for is the one after the last reported: 8 when the status
  // says 7, and 1 when it names none.
  return service_->status().value("round", std::uint64_t{0}) + 1;
}

std::expected<Json, std::string> SoakDevice::wait_round(std::uint64_t round) { return service_->wait_round(round); }

FolderView SoakDevice::folder() const {
  FolderView view;
  const fs::path base = user_dir();
  for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".")) {
      // Skipping a hidden folder's entry is not enough, as the iterator would still descend into
      // it, so the descent is cancelled too.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    const std::string path = fs::relative(it->path(), base).generic_string();
    (copy_original(path) ? view.copies : view.files)[path] = read(path);
  }
  return view;
}

std::string SoakDevice::read(const std::string& path) const {
  std::ifstream in(user_dir() / path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool SoakDevice::exists(const std::string& path) const { return fs::is_regular_file(user_dir() / path); }

void SoakDevice::write(const std::string& path, const std::string& text) const {
  // As an editor saves: a whole new file put in place of the old one.
  const fs::path target = user_dir() / path;
  fs::create_directories(target.parent_path());
  // The same folder keeps the rename within one file system, so the target is replaced in one
  // step. The leading dot makes folder() skip a leftover temporary file.
  const fs::path temp = target.parent_path() / ("." + target.filename().string() + ".soak-new");
  std::ofstream(temp, std::ios::binary) << text;
  fs::rename(temp, target);
}

void SoakDevice::remove(const std::string& path) const { fs::remove(user_dir() / path); }

std::string SoakDevice::log_tail(std::size_t lines) const {
  if (!service_) return {};
  auto all = service_->core().log_lines();
  std::string out;
  // The comparison avoids unsigned wrap-around: for 20 lines out of 50 the loop starts at 30, and
  // for 20 out of 10 it starts at 0.
  for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += all[i] + "\n";
  return out;
}

}  // namespace drel::soak
