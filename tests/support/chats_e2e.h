#pragma once
// What the end-to-end tests of an agent's chats share: `tovix client` runs
// against the test's daemon and their answers, and a project folder whose
// working tree has a change for get_diff to show. Header-only because it needs
// the daemon library's process spawner.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/files.h"
#include "support/relay_tls.h"
#include "support/tovix_run.h"

namespace tovix::test {

// `tovix client …` for a daemon whose home is `dir`/tovix, with HOME `dir`/user,
// trusting the test relay's certificate.
inline platform::Command client_command(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> all{"client"};
  all.insert(all.end(), args.begin(), args.end());
  auto cmd = tovix_command(all, dir / "tovix", dir / "user");
  cmd.env("SSL_CERT_FILE", relay_tls_files().ca);
  return cmd;
}

// One request's JSON answer (null when none came); a failed run, or an exit status
// that doesn't match the answer, fails the test.
inline nlohmann::json client_call(const std::filesystem::path& dir, const std::string& method,
                                  const std::optional<nlohmann::json>& args) {
  std::vector<std::string> words{method};
  if (args) words.push_back(args->dump());
  return client_answer(run_to_end(client_command(dir, words)), method);
}

// The ids of an answer's "messages", in order.
inline std::vector<std::string> message_ids(const nlohmann::json& answer) {
  std::vector<std::string> ids;
  for (const auto& m : answer.value("messages", nlohmann::json::array())) ids.push_back(m.value("id", ""));
  return ids;
}

// A git repository in `folder` (run with HOME `home`): notes.txt committed as
// "one\n", then changed to "one\ntwo\n" in the working tree.
inline void make_changed_repository(const std::filesystem::path& folder, const std::filesystem::path& home) {
  auto git = [&](std::vector<std::string> args) {
    platform::Command cmd("git");
    cmd.args(args).cwd(folder).env("HOME", home.string());
    cmd.stdin_mode(platform::Stdio::null).stdout_mode(platform::Stdio::null).stderr_mode(platform::Stdio::null);
    auto child = platform::spawn(cmd);
    ASSERT_TRUE(child);
    ASSERT_EQ(child->wait().value().code(), std::optional<int>(0)) << args[0];
  };
  git({"init", "-q"});
  write_file(folder / "notes.txt", "one\n");
  git({"add", "notes.txt"});
  git({"-c", "user.email=t@example.com", "-c", "user.name=T", "commit", "-q", "-m", "first"});
  write_file(folder / "notes.txt", "one\ntwo\n");
}

}  // namespace tovix::test
