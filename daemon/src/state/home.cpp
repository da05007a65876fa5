#include "state/home.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "platform/files.h"
#include "util/encoding.h"

namespace tovix::state {

namespace fs = std::filesystem;
using platform::IoError;

namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The account's home folder from the user database, for a process started without HOME.
std::string passwd_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr ||
      result->pw_dir == nullptr) {
    return {};
  }
  return result->pw_dir;
}

// Creates `dir` (with `mode`) and every missing folder above it (mode 0777), both
// before the creation mask. Returns whether `dir` itself was created by this call.
std::expected<bool, IoError> create_folders(const fs::path& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR));
    return false;
  }
  if (errno != ENOENT) return std::unexpected(IoError::last());
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    auto up = create_folders(parent, 0777);
    if (!up) return std::unexpected(up.error());
  }
  if (::mkdir(dir.c_str(), mode) == 0) return true;
  int e = errno;
  // Someone else created it meanwhile: fine, as long as it is a folder.
  if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  return std::unexpected(IoError::from_errno(e));
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

fs::path home_dir() {
  // An empty TOVIX_HOME counts as unset: a relative home would put the secret key in
  // whatever folder the program was started from.
  std::string home = env_or_empty("TOVIX_HOME");
  if (!home.empty()) return fs::path(home);
  std::string user_home = env_or_empty("HOME");
  if (user_home.empty()) user_home = passwd_home();
  return fs::path(user_home) / ".tovix";
}

namespace {

struct NameSource {
  std::mutex mutex;
  std::function<std::string()> source;  // empty: random
};
NameSource& name_source() {
  static NameSource slot;
  return slot;
}

std::string temporary_name_part() {
  std::function<std::string()> source;
  {
    auto& slot = name_source();
    std::lock_guard lock(slot.mutex);
    source = slot.source;
  }
  return source ? source() : util::random_hex(6);
}

}  // namespace

void set_temporary_name_source(std::function<std::string()> source) {
  auto& slot = name_source();
  std::lock_guard lock(slot.mutex);
  slot.source = std::move(source);
}

std::expected<void, IoError> write_private_file(const fs::path& target, std::string_view bytes) {
  fs::path path = target;
  // "dir/name/" names the file "dir/name", as the folder walk below expects.
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  if (path.empty() || !path.has_relative_path()) {
    return std::unexpected(IoError::other(std::errc::invalid_argument, "no folder"));
  }
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";

  // The file's own folder is private from its creation on. Only a folder made by this
  // call is set to 0700 (the mask may have taken owner bits); an existing folder
  // keeps the mode its owner gave it.
  auto created = create_folders(parent, 0700);
  if (!created) return std::unexpected(created.error());
  if (*created) ::chmod(parent.c_str(), 0700);

  // A unique temporary name, created exclusively and never through a link, so that
  // concurrent writers and planted files can't redirect the write.
  const std::string stem = "." + path.filename().string() + ".";
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = parent / (stem + temporary_name_part() + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return std::unexpected(IoError::last());
  }
  if (fd < 0) return std::unexpected(IoError::from_errno(EEXIST));

  auto fail = [&](IoError e) -> std::expected<void, IoError> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  // The creation mask may have narrowed the mode further; the file is ours, make it 0600.
  if (::fchmod(fd, 0600) != 0) return fail(IoError::last());
  if (auto w = write_all(fd, bytes); !w) return fail(w.error());
  // Flush before the rename, so a crash leaves the old or the new content, never an
  // empty file.
  if (::fsync(fd) != 0) return fail(IoError::last());
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(IoError::last());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(IoError::last());
  return {};
}

std::expected<fs::path, IoError> move_aside_as_bad(const fs::path& path) {
  // Enough names for every damaged copy a user could want to look at; past
  // them the file stays where it is.
  constexpr int kMaxCopies = 1'000;
  for (int n = 1; n <= kMaxCopies; ++n) {
    fs::path aside = path;
    aside += n == 1 ? std::string(".bad") : ".bad." + std::to_string(n);
    auto moved = platform::rename_no_replace(path, aside);
    if (moved) return aside;
    if (!moved.error().is(std::errc::file_exists)) return std::unexpected(moved.error());
  }
  return std::unexpected(IoError::from_errno(EEXIST));
}

std::expected<std::optional<std::string>, IoError> read_state_file(const fs::path& path,
                                                                   std::size_t limit) {
  return platform::read_regular_file(path, limit, /*follow_links=*/true);
}

std::expected<void, IoError> create_private_folder(const fs::path& dir) {
  auto created = create_folders(dir, 0700);
  if (!created) return std::unexpected(created.error());
  // The mask may have taken owner bits; a folder made just now is exactly 0700.
  if (*created) ::chmod(dir.c_str(), 0700);
  return {};
}

namespace {

// ".{name}.{12 lowercase hex}.tmp", as write_private_file names its temporary files.
bool is_our_temporary_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kHex = 12;
  if (name.size() < 1 + 1 + 1 + kHex + kSuffix.size() || name.front() != '.' ||
      !name.ends_with(kSuffix)) {
    return false;
  }
  std::string_view stem = name.substr(0, name.size() - kSuffix.size());
  std::string_view hex = stem.substr(stem.size() - kHex);
  if (stem[stem.size() - kHex - 1] != '.') return false;
  return hex.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::size_t remove_stale_temporary_files(const fs::path& dir, std::chrono::seconds older_than) {
  std::size_t removed = 0;
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    if (!is_our_temporary_name(entry.path().filename().string())) continue;
    std::error_code e;
    if (!entry.is_regular_file(e) || entry.is_symlink(e)) continue;
    auto changed = fs::last_write_time(entry.path(), e);
    if (e || now - changed < older_than) continue;
    if (fs::remove(entry.path(), e)) ++removed;
  }
  return removed;
}

std::expected<void, IoError> write_home_file(std::string_view name, std::string_view bytes) {
  return write_private_file(home_dir() / fs::path(std::string(name)), bytes);
}

}  // namespace tovix::state
