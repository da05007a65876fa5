/*
 * Test helpers over POSIX calls. TempDir makes a unique folder with mkdtemp and removes it with
 * everything in it when destroyed. EnvGuard and PathGuard change the process environment and put
 * back the earlier value in their destructors. The file helpers report failure quietly, with no
 * exception.
 */
#include "support/files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace tovix::test {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix, const fs::path& base) {
  std::error_code ec;
  // With no base, the system temp folder is used; if that lookup fails, root is empty and the
  // template is relative to the working directory.
  const fs::path root = base.empty() ? fs::temp_directory_path(ec) : base;
  std::string tmpl = (root / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp fills in the six X's in place; on failure path_ stays empty, and the destructor then
  // removes nothing.
  if (::mkdtemp(tmpl.data())) path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

EnvGuard::EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
  // Records whether the variable existed, so the destructor can unset it instead of setting it to
  // empty.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

EnvGuard::~EnvGuard() {
  if (old_) {
    ::setenv(name_, old_->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

void write_file(const fs::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary) << content;
}

// With read(2): a stream throws when a read fails midway, which files under
// /proc do when their process ends while it is read.
std::string read_file(const fs::path& p) {
  std::string text;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Both end of file (0) and a failed read (-1) stop the loop and keep what was read so far.
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

void write_script(const fs::path& p, std::string_view body) {
  write_file(p, "#!/bin/sh\n" + std::string(body) + "\n");
  ::chmod(p.c_str(), 0755);
}

PathGuard::PathGuard(const fs::path& dir) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
  ::setenv("PATH", (dir.string() + ":" + old_).c_str(), 1);
}

PathGuard::~PathGuard() { ::setenv("PATH", old_.c_str(), 1); }

}  // namespace tovix::test
