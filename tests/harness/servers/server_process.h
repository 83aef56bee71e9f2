#pragma once
// A test server started as a child process on a free loopback port: started from its own
// config in its own temporary folder, waited for until it accepts connections, and stopped
// by its pid (with its process group) when the handle goes away.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace drel::test_servers {

class ServerProcess {
 public:
  ServerProcess(pid_t pid, int port, std::filesystem::path dir, std::filesystem::path log);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  // The server's own folder (configs, data, logs); removed when the server stops.
  const std::filesystem::path& dir() const { return dir_; }
  // What the server wrote to standard output and error.
  std::string log_text() const;
  void stop();
  // Stops the server but leaves its folder, so that a new launch can serve the same files.
  void halt();

 private:
  pid_t pid_;
  int port_;
  std::filesystem::path dir_;
  std::filesystem::path log_;
};

using Started = std::expected<std::unique_ptr<ServerProcess>, std::string>;

// A port that was free on 127.0.0.1 a moment ago.
int free_loopback_port();
// A new empty folder below the system's temporary folder.
std::filesystem::path make_temp_dir(const std::string& tag);
// Starts argv[0] (a path or a name found on PATH) in `dir` and waits until 127.0.0.1:port
// accepts connections (at most `wait_ms`); stops it and reports its log when it does not.
Started launch(const std::vector<std::string>& argv, std::filesystem::path dir, int port, int wait_ms = 15000,
               const std::vector<std::string>& extra_env = {});

// Runs a shell command with its output discarded; true when it exits with 0.
bool run_quietly(const std::string& command);
void write_file(const std::filesystem::path& path, const std::string& text);
std::string read_file(const std::filesystem::path& path);
// The folder of the harness sources (configs and scripts).
std::filesystem::path harness_dir();

}  // namespace drel::test_servers
