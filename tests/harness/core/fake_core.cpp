/*
 * Runs a program as a child process with pipes on its standard input, output and error, and drives
 * it as its core would. The constructor prepares folders and environment, forks, then hands two
 * pipe ends to FakeCoreBase for frames and keeps the third for a log thread. wait_exit reaps the
 * child and joins both reader threads, so output is complete once it gives a code. The destructor
 * kills a child not yet reaped and ends the threads before the members they use are destroyed.
 */
#include "core/fake_core.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "sync/core/core_frames.h"

extern char** environ;

namespace drel::test {
namespace {

// Environment of the child: ours, minus the removed names, with the given ones set.
std::vector<std::string> child_environment(const FakeCoreOptions& options, const std::filesystem::path& root) {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
  }
  // The order sets the precedence: removals first, then the test key file, then `env`. A name in
  // both unset_env and env is therefore set, and a test can still choose its own
  // DREL_SECRET_KEY_FILE.
  for (const auto& name : options.unset_env) env.erase(name);
  if (options.isolate_secret_key) env["DREL_SECRET_KEY_FILE"] = (root / "secret-store.key").string();
  for (const auto& [name, value] : options.env) env[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// Close-on-exec keeps the raw pipe ends out of the program; dup2 clears the flag on its copies, so
// only 0, 1 and 2 stay open there. A stray copy of the input's write end would keep the program
// from ever seeing end of input.
void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
}

}  // namespace

TempDir::TempDir(std::string_view tag) {
  static std::atomic<int> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          (std::string(tag) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // Process ids are reused, so a folder of the same name may remain from an earlier run.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // The overload with an error code reports failure without throwing, which a destructor must not
  // do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void answer_as_quiet_core(FakeCore& core) {
  constexpr std::string_view kDone[] = {
      "data.beginEdit",     "data.endEdit",      "extensions.suspend", "extensions.resume",   "compat.reload",
      "schema.reloadFiles", "theme.reloadFiles", "dict.reload",        "softkeyboard.reload", "config.reload"};
  for (std::string_view method : kDone) {
    core.answer(std::string(method), [](const Json&) { return Json{{"result", Json::object()}}; });
  }
  core.answer("data.editSessions", [](const Json&) { return Json{{"result", Json::array()}}; });
}

std::filesystem::path built_program(std::string_view relative) {
  const char* dir = std::getenv("DREL_BUILD_DIR");
  std::filesystem::path base = dir != nullptr ? dir : DREL_HARNESS_BUILD_DIR;
  return base / relative;
}

FakeCore::FakeCore(FakeCoreOptions options) : FakeCoreBase(sync_service::kMaxFrameBytes), temp_("drel-fake-core") {
  // Writing to a program that has already ended must fail, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  std::filesystem::create_directories(user_dir());
  std::filesystem::create_directories(state_dir());
  if (options.program.empty()) options.program = built_program("apps/sync/drel_input_sync");

  // `env` owns the strings that envp points into, so it must live until execve. Both are built
  // before the fork, because a child forked from a threaded process should not allocate memory.
  std::vector<std::string> env = child_environment(options, root());
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = options.program.string();
  char* argv[] = {program.data(), nullptr};

  int in[2], out[2], err[2];
  make_pipe(in);
  make_pipe(out);
  make_pipe(err);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  // An ignored signal stays ignored across execve, so the child restores SIGPIPE for the program.
  // If execve fails, _exit skips the parent's exit handlers and wait_exit reports 127.
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  log_from_child_ = err[0];
  // FakeCoreBase owns these two descriptors from here on and closes them; log_from_child_ stays
  // with this class.
  open_link(in[1], out[0]);
  log_reader_ = std::thread([this] { read_log(); });
}

FakeCore::~FakeCore() {
  if (!exited()) {
    ::kill(pid_, SIGKILL);
    wait_exit(10s);
  }
  // The scripted answers may reach this object: the link closes before its members go.
  close_input();
  join_reader();
  if (log_reader_.joinable()) log_reader_.join();
  ::close(log_from_child_);
}

void FakeCore::send_hello(const Json& settings, std::string_view suffix, bool portable) {
  send(Json{{"type", "hello"},
            {"suffix", suffix},
            {"userdata_dir", user_dir().string()},
            {"state_dir", state_dir().string()},
            {"settings", settings},
            {"portable", portable}});
}

void FakeCore::send_command(std::uint64_t id, std::string_view op, const Json& args) {
  send(Json{{"type", "command"}, {"id", id}, {"op", op}, {"args", args}});
}

void FakeCore::send_settings(const Json& settings) {
  Json message = settings;
  // Set last, so a "type" key inside the settings cannot change the kind of message.
  message["type"] = "settings";
  send(message);
}

void FakeCore::send_shutdown() { send(Json{{"type", "shutdown"}}); }

void FakeCore::read_log() {
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(log_from_child_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      std::lock_guard lock(log_mutex_);
      log_.append(buffer, static_cast<std::size_t>(n));
    }
    log_changed_.notify_all();
  }
}

std::optional<Json> FakeCore::reply_to(std::uint64_t id, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // One deadline covers all the replies looked at. Past it the wait is clamped to zero, which
    // still checks frames already queued. Replies with another id are consumed on the way: after
    // waiting for 2, an earlier reply 1 is left only in frames().
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto frame = next_of_type("command_reply", std::max(remaining, 0ms));
    if (!frame) return std::nullopt;
    if ((*frame)["id"] == id) return frame;
  }
}

std::optional<int> FakeCore::wait_exit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls must use the stored code.
  if (exit_code_) return exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      // A program ended by SIGKILL, signal 9, gives 137.
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Everything the program wrote before it ended is read before this returns.
      join_reader();
      if (log_reader_.joinable()) log_reader_.join();
      return exit_code_;
    }
    if (got < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// Tells whether wait_exit has reaped the program; it does not poll, so a program that ended
// unobserved still counts as running.
bool FakeCore::exited() const { return exit_code_.has_value(); }

std::string FakeCore::log() const {
  std::lock_guard lock(log_mutex_);
  return log_;
}

bool FakeCore::wait_log(std::string_view needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(log_mutex_);
  // Searches the whole log each time, so text logged before the call matches, as does text split
  // between two reads.
  return log_changed_.wait_for(lock, timeout, [&] { return log_.find(needle) != std::string::npos; });
}

std::vector<std::string> FakeCore::log_lines() const {
  std::string text = log();
  std::vector<std::string> lines;
  std::size_t start = 0;
  // "a\nb\n" gives "a" and "b": after the last newline start equals the size and no empty line is
  // added. A last line without a newline is kept.
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> FakeCore::log_texts() const {
  std::vector<std::string> texts;
  for (const auto& line : log_lines()) {
    auto tag = line.find(" UTC [sync] ");
    // The tag is 12 characters long, spaces included.
    texts.push_back(tag == std::string::npos ? line : line.substr(tag + 12));
  }
  return texts;
}

}  // namespace drel::test
