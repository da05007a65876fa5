#pragma once
// An owned file descriptor, closed when dropped; and the process's limit on them.
#include <cstdint>
#include <optional>
#include <utility>

namespace tovix::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Gives the descriptor away (e.g. to an asio::posix::stream_descriptor).
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Raises this process's soft limit on open descriptors to its hard limit: the
// daemon holds one per connection, open file and child pipe, and the soft default
// (often 1024) is soon reached under load. Children inherit the raised limit.
// Returns the soft limit in force afterwards (unchanged when raising failed), or
// none when the limits can't be read.
std::optional<std::uint64_t> raise_open_file_limit();

}  // namespace tovix::platform
