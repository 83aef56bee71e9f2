#pragma once
// Threads with names (shown by debuggers and in /proc), at most 15 bytes as Linux allows.
#include <expected>
#include <functional>
#include <string>
#include <thread>

namespace drel::platform {

// Starts `body` on a new thread called `name`; the system's text when no thread can start.
std::expected<std::thread, std::string> start_named_thread(std::string name, std::function<void()> body);

}  // namespace drel::platform
