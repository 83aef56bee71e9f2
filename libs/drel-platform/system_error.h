#pragma once
// The system's message for an errno value. Every text that quotes a failed system call takes
// its wording from here, so the same failure reads the same in every log line and reply.
#include <string>

namespace drel::platform {

// "No such file or directory" for ENOENT, "Unknown error 99999" for a code the system does not
// know. Safe on any thread (std::strerror shares one buffer between threads).
std::string system_error_text(int code);

}  // namespace drel::platform
