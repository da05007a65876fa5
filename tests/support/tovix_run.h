#pragma once
// Running the built `tovix` with a home of its own and reading what it prints.
// Header-only because it needs the daemon library, which only the daemon and
// end-to-end tests link.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/children.h"

namespace tovix::test {

struct Ran {
  int status = -1;
  std::string out, err;
};

// `tovix args...` with TOVIX_HOME and HOME set, no input and both outputs piped.
inline platform::Command tovix_command(const std::vector<std::string>& args, const std::filesystem::path& tovix_home,
                                       const std::filesystem::path& user_home) {
  platform::Command cmd = child_command(TOVIX_BIN);
  cmd.args(args).env("TOVIX_HOME", tovix_home.string()).env("HOME", user_home.string());
  cmd.stdin_mode(platform::Stdio::null).stdout_mode(platform::Stdio::pipe).stderr_mode(platform::Stdio::pipe);
  return cmd;
}

// Runs `cmd` (both outputs piped) to its end and collects its output and exit
// status; a test failure if it can't start or doesn't end within `limit`.
inline Ran run_to_end(const platform::Command& cmd, std::chrono::seconds limit = std::chrono::seconds(60)) {
  Ran r;
  auto child = spawn_child(cmd);
  if (!child) {
    ADD_FAILURE() << child.error().message;
    return r;
  }
  auto drained = platform::drain_pipes(child->take_stdout(), child->take_stderr(),
                                       std::chrono::steady_clock::now() + limit);
  auto status = child->wait_for(limit);
  if (!status || !*status) {
    child->kill();
    ADD_FAILURE() << "tovix did not end";
    return r;
  }
  r.status = (*status)->code().value_or(-1);
  r.out = drained.out;
  r.err = drained.err;
  return r;
}

// The JSON answer that a one-shot `tovix client` printed (null when none), checking
// that its exit status tells a refusal ({"error", "code"}: 1) from any other answer (0).
inline nlohmann::json client_answer(const Ran& ran, const std::string& what) {
  const auto brace = ran.out.find('{');
  auto answer = brace == std::string::npos ? nlohmann::json(nullptr)
                                           : nlohmann::json::parse(ran.out.substr(brace), nullptr, false);
  const bool refused = answer.is_object() && answer.contains("error") && answer["error"].is_string() &&
                       answer.contains("code") && answer["code"].is_string();
  EXPECT_EQ(ran.status, refused ? 1 : 0) << what << ": " << ran.out << ran.err;
  return answer;
}

// Reads `fd` onto `seen` until `done(seen)` holds; false at the end of the output,
// on a read error or at `deadline`.
template <class Done>
bool read_until(int fd, std::string& seen, Done done, std::chrono::steady_clock::time_point deadline) {
  while (!done(seen)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace tovix::test
