/*
 * Starts a thread that names itself before it runs the body, and turns a failed start into an
 * error value.
 */
#include "drel-platform/named_thread.h"

#include <pthread.h>

#include <system_error>

namespace drel::platform {

std::expected<std::thread, std::string> start_named_thread(std::string name, std::function<void()> body) {
  // Linux refuses a longer name with ERANGE instead of cutting it.
  if (name.size() > 15) name.resize(15);
  try {
    return std::thread([name = std::move(name), body = std::move(body)] {
      pthread_setname_np(pthread_self(), name.c_str());
      body();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace drel::platform
