#pragma once
// One installation of the sync service for round tests, over the harness's service device
// (its own folders, a quiet core, commands with their replies, rounds waited for through the
// status frames), failing the test where that device gives a text. It can be killed and
// started again over the same folders. Its state folder is a folder of its own, or the user
// folder itself.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/service_device.h"
#include "drel-utils/testing/temp_folder.h"

namespace drel::test {

// Where a library lives and how the service reaches it.
struct StoreAccess {
  Json backend;                                 // the settings' "backend"
  std::string password;                         // the credential set with set_secret
  std::map<std::string, std::string> env = {};  // more of the service's environment (DREL_SYNC_API)
};

enum class StateFolder { Own, UserFolder };

class SyncDevice {
 public:
  SyncDevice(StoreAccess store, std::string name, StateFolder state_folder = StateFolder::Own);
  ~SyncDevice();

  // Runs once when the service next asks the core to reload its configuration (after a
  // round wrote a file under "emoji/" into the user folder, before it uploads).
  void on_reload(std::function<void()> hook);

  Json run(std::string_view op, const Json& args = nullptr);
  Json ok(std::string_view op, const Json& args = nullptr);

  // A manual round; returns the status frame that shows it finished.
  Json sync();
  // Waits for a round that the service starts by itself after round number `after`.
  Json wait_round(std::uint64_t after);
  // Sends new settings in place of the ones given at start ("mode" replaced).
  void set_mode(const std::string& mode);
  // The last status frame received.
  Json status() const;

  void write(const std::string& path, const std::string& content);
  std::optional<std::string> read(const std::string& path) const;
  void remove(const std::string& path);
  // Relative paths of the user folder's files containing `part`.
  std::vector<std::string> files_with(std::string_view part) const;
  // The persisted sync state.
  Json state() const;

  std::filesystem::path user_dir() const { return first_->user_dir(); }
  std::filesystem::path state_dir() const { return first_->state_dir(); }

  FakeCore& core() { return service_->core(); }
  std::uint64_t rounds_seen() const { return rounds_; }

  // SIGKILL, then a new process over the same folders and secret key file.
  void kill();
  void restart();

 private:
  void start();
  Json settings() const;

  StoreAccess store_;
  std::string name_;
  // Holds the user folder that is also the state folder; unused with a state folder of its own.
  utils::testing::TempFolder shared_folder_;
  std::unique_ptr<ServiceDevice> first_;  // owns the folders across restarts
  std::unique_ptr<ServiceDevice> later_;
  ServiceDevice* service_ = nullptr;
  std::function<void()> reload_hook_;
  std::string mode_ = "manual";
  std::uint64_t rounds_ = 0;
};

}  // namespace drel::test
