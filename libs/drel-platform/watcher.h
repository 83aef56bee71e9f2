#pragma once
// A recursive directory watcher on inotify: one watch per folder, links never followed, new
// folders watched as they appear (their existing entries reported), and a queue overflow
// reported as one rescan event. The handler runs on the watcher's own thread.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace drel::platform {

struct WatchEvent {
  enum class Kind {
    Changed,  // entries created, written, removed or moved (paths below the watched root)
    Rescan,   // events were lost: the whole tree must be looked at again
  };
  Kind kind = Kind::Changed;
  std::vector<std::filesystem::path> paths;
};

class DirectoryWatcher {
 public:
  using Handler = std::function<void(const WatchEvent&)>;

  // Creates the watcher; the error is the system's text.
  static std::expected<std::unique_ptr<DirectoryWatcher>, std::string> create(Handler handler);
  ~DirectoryWatcher();
  DirectoryWatcher(const DirectoryWatcher&) = delete;
  DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

  // Watches `root` and every folder below it (folders whose name begins with "." are not
  // entered), then starts the thread. The error is the system's text for the root.
  std::expected<void, std::string> watch_recursive(const std::filesystem::path& root);

 private:
  DirectoryWatcher(int inotify_fd, int wake_fd, Handler handler);
  // Adds watches for `folder` and below; with `report`, its existing entries go into `found`.
  int add_tree(const std::filesystem::path& folder, bool report, std::vector<std::filesystem::path>& found);
  void forget_tree(const std::filesystem::path& folder);
  // Watches every folder below the root again: after lost events, folders made meanwhile
  // would otherwise never be watched.
  void watch_children_of_root();
  void run();
  void handle_buffer(const char* data, std::size_t size);

  int inotify_fd_;
  int wake_fd_;
  Handler handler_;
  std::filesystem::path root_;
  std::unordered_map<int, std::filesystem::path>
      folders_;  // watch descriptor -> folder (watcher thread only after start)
  std::thread thread_;
};

}  // namespace drel::platform
