#pragma once
// The input/output error of the program's file and process operations: a kind (the
// operating system's errno, or one of our own kinds) and the message shown to users.
#include <cerrno>
#include <string>
#include <system_error>

namespace tovix::platform {

struct IoError {
  std::error_code code;  // system_category() errno, or std::errc::timed_out for time-outs
  std::string message;   // the text users see, e.g. "No such file or directory"

  // The system's error text for errno value `err`.
  static IoError from_errno(int err);
  // The system's error text for the current errno.
  static IoError last() { return from_errno(errno); }
  // An error of our own with the given kind and message.
  static IoError other(std::errc kind, std::string message);

  bool is(std::errc kind) const { return code == std::make_error_condition(kind); }
};

}  // namespace tovix::platform
