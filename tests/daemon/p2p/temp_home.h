#pragma once
// A home folder of the test's own: TOVIX_HOME points at a fresh folder for the
// fixture's life, and both go away after.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tovix::p2p::test {

class TempHome {
 public:
  explicit TempHome(const char* prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
    if (const char* old = ::getenv("TOVIX_HOME")) old_ = old;
    ::setenv("TOVIX_HOME", path_.c_str(), 1);
  }
  ~TempHome() {
    if (old_) {
      ::setenv("TOVIX_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("TOVIX_HOME");
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  void write(std::string_view name, std::string_view content) const {
    std::ofstream(path_ / name, std::ios::binary) << content;
  }

 private:
  std::filesystem::path path_;
  std::optional<std::string> old_;
};

}  // namespace tovix::p2p::test
