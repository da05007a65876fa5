#include "state/device_key.h"

#include <sys/stat.h>

#include <string>

#include <fmt/core.h>

#include "log/log.h"
#include "state/home.h"

namespace tovix::state {

namespace {

using platform::IoError;

// Far more than a key and a little white space; a larger file is no key file.
constexpr std::size_t kMaxKeyFileSize = 64 * 1024;

// The key is used as it is, but its owner should know that others can get at it.
void warn_if_open_to_others(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
  log::err("{}warning: {} is open to other users of this computer (mode {:04o}); "
           "`chmod 600 {}` makes it private again\n",
           log::log_timestamp(), path, st.st_mode & 07777, path);
}

}  // namespace

std::expected<core::SecretKey, IoError> load_or_create_secret_key() {
  const std::string path = (home_dir() / kSecretKeyFile).string();
  auto read = read_state_file(path, kMaxKeyFileSize);
  if (!read) return std::unexpected(read.error());
  if (*read) {
    auto key = core::parse_secret(**read);
    if (!key) {
      return std::unexpected(IoError::other(
          std::errc::invalid_argument,
          fmt::format("{} doesn't hold a device key (64 lowercase hexadecimal characters). It was "
                      "left as it is: restore it, or move it away to make a new key (phones "
                      "paired with the old key then have to pair again)",
                      path)));
    }
    warn_if_open_to_others(path);
    return std::move(*key);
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
