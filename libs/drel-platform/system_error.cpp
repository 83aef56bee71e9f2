#include "drel-platform/system_error.h"

#include <cstring>

namespace drel::platform {

std::string system_error_text(int code) {
  char buffer[256];
  // The GNU form: returns either a static text or one written into the buffer.
  return ::strerror_r(code, buffer, sizeof buffer);
}

}  // namespace drel::platform
