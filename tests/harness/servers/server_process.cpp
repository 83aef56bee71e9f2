/*
 * Starts test servers as child processes and ends them with their folders. A launcher takes a
 * folder from make_temp_dir() and a port from free_loopback_port(), writes its config, and hands
 * both to launch(), which forks, then polls the port until a connection succeeds. The
 * ServerProcess it returns owns the process group and the folder, and its destructor calls stop().
 * The server's output goes to server.log in that folder, so error paths read the log before the
 * folder is removed.
 */
#include "server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace drel::test_servers {
namespace {

bool accepts_connections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Polls every 10 ms and reaps the child. It checks before it sleeps, so even ms = 0 gives one
// check. ECHILD means the child was already reaped, which counts as gone.
bool wait_for_exit(pid_t pid, int ms) {
  for (int waited = 0; waited <= ms; waited += 10) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A server's folder goes with it, unless kept for a look after the run.
void remove_server_dir(const std::filesystem::path& dir) {
  std::error_code ignored;
  if (std::getenv("DREL_KEEP_SERVER_DIRS") == nullptr) std::filesystem::remove_all(dir, ignored);
}

}  // namespace

ServerProcess::ServerProcess(pid_t pid, int port, std::filesystem::path dir, std::filesystem::path log)
    : pid_(pid), port_(port), dir_(std::move(dir)), log_(std::move(log)) {}

ServerProcess::~ServerProcess() { stop(); }

std::string ServerProcess::log_text() const { return read_file(log_); }

// A second call, or the destructor after it, finds pid_ at -1 and does nothing. The same check
// leaves the folder in place after halt().
void ServerProcess::stop() {
  if (pid_ <= 0) return;
  halt();
  remove_server_dir(dir_);
}

void ServerProcess::halt() {
  // Also guards the signals below: kill() with 0 would reach the caller's own process group.
  if (pid_ <= 0) return;
  // The server runs in its own process group (its pid), so its workers stop with it.
  ::kill(-pid_, SIGTERM);
  if (!wait_for_exit(pid_, 3000)) {
    ::kill(-pid_, SIGKILL);
    wait_for_exit(pid_, 3000);
  }
  ::kill(-pid_, SIGKILL);  // workers that outlived their parent
  pid_ = -1;
}

// Binding with sin_port left at 0 makes the kernel pick a free port, which getsockname() then
// reads back. The socket is closed before returning so that the server can bind the port itself.
int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// mkdtemp() replaces the six X characters in place, so the pattern must be a writable string: tag
// "nginx" gives a name like drel-nginx-a1B2c3. An empty path is returned on failure.
std::filesystem::path make_temp_dir(const std::string& tag) {
  std::string pattern = (std::filesystem::temp_directory_path() / ("drel-" + tag + "-XXXXXX")).string();
  char* made = ::mkdtemp(pattern.data());
  return made ? std::filesystem::path(made) : std::filesystem::path();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A missing or unreadable file gives an empty string, not an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::filesystem::path harness_dir() { return DREL_HARNESS_DIR; }

Started launch(const std::vector<std::string>& argv, std::filesystem::path dir, int port, int wait_ms,
               const std::vector<std::string>& extra_env) {
  const std::filesystem::path log = dir / "server.log";
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  for (const auto& e : extra_env) env_strings.push_back(e);
  // Pointers are taken only once env_strings is complete, since its growth could move the strings
  // they point into.
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Child and parent both call setpgid(), so the group exists whichever runs first and a later
  // kill(-pid) finds it. The child's death signal survives exec and fires when the thread that
  // called launch() ends.
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(std::string("fork failed"));
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // _exit() skips the parent's exit handlers and buffered output copied by fork. The poll loop
    // below sees 126 or 127 as a server that exited early.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  for (int waited = 0; waited <= wait_ms; waited += 20) {
    if (accepts_connections(port)) return std::make_unique<ServerProcess>(pid, port, dir, log);
    int status = 0;
    // The leader has ended and is reaped here; the group kill takes workers it may have left.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ::kill(-pid, SIGKILL);
      std::string text = read_file(log);
      remove_server_dir(dir);  // its log's text goes into the error
      return std::unexpected(argv[0] + " exited before it was ready: " + text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Its destructor stops the server and removes the folder on return, so the log is copied out
  // first.
  ServerProcess stopper(pid, port, dir, log);
  std::string text = stopper.log_text();
  return std::unexpected(argv[0] + " did not start listening on port " + std::to_string(port) + ": " + text);
}

}  // namespace drel::test_servers
