#pragma once
// What the end-to-end tests of an agent's chats share: a git repository with
// an uncommitted change (for get_diff), and one phone call through `tovix
// client` against a test daemon's home.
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

// `folder` as a git repository whose "notes.txt" was committed as "one\n"
// and now reads "one\ntwo\n"; git runs with HOME = `user_home`.
inline void make_changed_repository(const std::filesystem::path& folder, const std::filesystem::path& user_home) {
  auto git = [&](std::vector<std::string> args) {
    platform::Command cmd("git");
    cmd.args(args).cwd(folder).env("HOME", user_home.string());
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

// `tovix` with these arguments for the test daemon whose folders lie in
// `root` ("tovix", "user"), trusting the test relay's certificate.
inline platform::Command client_tovix(const std::vector<std::string>& args, const std::filesystem::path& root) {
  auto cmd = tovix_command(args, root / "tovix", root / "user");
  cmd.env("SSL_CERT_FILE", relay_tls_files().ca);
  return cmd;
}

// The JSON answer of one `tovix client {method} {args}`; null when it printed none.
inline nlohmann::json client_call(const std::filesystem::path& root, const std::string& method,
                                  const nlohmann::json& args) {
  auto ran = run_to_end(client_tovix({"client", method, args.dump()}, root));
  EXPECT_EQ(ran.status, 0) << method << ": " << ran.out << ran.err;
  const auto brace = ran.out.find('{');
  return brace == std::string::npos ? nlohmann::json(nullptr)
                                    : nlohmann::json::parse(ran.out.substr(brace), nullptr, false);
}

}  // namespace tovix::test
