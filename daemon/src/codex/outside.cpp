#include "codex/outside.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "json/reader.h"

namespace tovix::codex {

std::expected<OutsideFile, std::string> open_outside(const std::filesystem::path& path, Found how) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (how == Found::listed) flags |= O_NOFOLLOW;
  OutsideFile file;
  file.fd = platform::UniqueFd(::open(path.c_str(), flags));
  if (!file.fd) return std::unexpected(std::string(std::strerror(errno)));
  if (::fstat(file.fd.get(), &file.status) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(file.status.st_mode)) return std::unexpected(std::string("not a regular file"));
  return file;
}

std::expected<std::string, std::string> read_outside_range(int fd, std::uint64_t start, std::uint64_t end) {
  std::string bytes;
  if (start >= end) return bytes;
  bytes.resize(static_cast<std::size_t>(end - start));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(start + filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

std::optional<json::Value> parse_outside_json(std::string_view text) {
  auto value = json::parse(text, 512);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace tovix::codex
