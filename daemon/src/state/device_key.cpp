#include "state/device_key.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/core.h>

#include "state/home.h"

namespace tovix::state {

namespace {

using platform::IoError;

// Far more than a key and a little white space; a larger file is no key file.
constexpr std::size_t kMaxKeyFileSize = 64 * 1024;

enum class ReadOutcome { ok, missing, failed };

ReadOutcome read_small_file(const std::string& path, std::string& text, IoError& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ReadOutcome::missing;
    error = IoError::last();
    return ReadOutcome::failed;
  }
  char buf[4096];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      text.append(buf, static_cast<std::size_t>(got));
      if (text.size() > kMaxKeyFileSize) break;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = IoError::last();
      ::close(fd);
      return ReadOutcome::failed;
    }
    break;
  }
  ::close(fd);
  return ReadOutcome::ok;
}

}  // namespace

std::expected<core::SecretKey, IoError> load_or_create_secret_key() {
  const std::string path = (home_dir() / kSecretKeyFile).string();
  std::string text;
  IoError read_error;
  switch (read_small_file(path, text, read_error)) {
    case ReadOutcome::ok: {
      auto key = core::parse_secret(text);
      if (key) return std::move(*key);
      return std::unexpected(IoError::other(
          std::errc::invalid_argument,
          fmt::format("{} doesn't hold a device key (64 lowercase hexadecimal characters). It was "
                      "left as it is: restore it, or move it away to make a new key (phones "
                      "paired with the old key then have to pair again)",
                      path)));
    }
    case ReadOutcome::failed:
      return std::unexpected(IoError{read_error.code,
                                     fmt::format("couldn't read {}: {}", path, read_error.message)});
    case ReadOutcome::missing:
      break;
  }

  std::string hex = core::generate_device_key();
  auto key = core::parse_secret(hex);
  if (!key) {
    return std::unexpected(IoError::other(std::errc::invalid_argument, "couldn't make a device key"));
  }
  if (auto written = write_home_file(kSecretKeyFile, hex); !written) {
    return std::unexpected(written.error());
  }
  return std::move(*key);
}

}  // namespace tovix::state
