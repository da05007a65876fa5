#include "platform/io_error.h"

#include <cstring>

namespace tovix::platform {

IoError IoError::from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly a static string, not buf).
  const char* text = strerror_r(err, buf, sizeof buf);
  return IoError{std::error_code(err, std::system_category()), text};
}

IoError IoError::other(std::errc kind, std::string message) {
  return IoError{std::make_error_code(kind), std::move(message)};
}

}  // namespace tovix::platform
