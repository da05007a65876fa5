// Files that someone with write access to the user's agent folders put there to
// make `tovix run` fall over: one such file beside good chats in a Claude Code
// project folder. Whatever the file, the daemon stays up, answers list_projects
// (within a minute, on a loaded machine too), keeps its memory (under 100 MB
// more than before), and still lists and reads the folder's other chats,
// including one added after the file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "claude/paths.h"
#include "client/client.h"
#include "support/daemon_process.h"
#include "support/files.h"
#include "support/relay_process.h"
#include "support/relay_tls.h"
#include "support/tovix_run.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tovix;
using namespace std::chrono_literals;

// The daemon's peak resident memory so far, in bytes (VmHWM); 0 when unreadable.
std::uint64_t peak_memory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A chat of one prompt and one reply, working in `folder`.
std::string good_chat(const std::string& tag, const fs::path& folder) {
  const json prompt{{"type", "user"},        {"uuid", tag + "-u"},    {"parentUuid", nullptr},
                    {"cwd", folder.string()}, {"timestamp", "2025-03-01T10:00:00Z"},
                    {"message", {{"role", "user"}, {"content", "prompt of " + tag}}}};
  const json reply{{"type", "assistant"}, {"uuid", tag + "-a"}, {"parentUuid", tag + "-u"},
                   {"cwd", folder.string()}, {"timestamp", "2025-03-01T10:00:01Z"},
                   {"message", {{"role", "assistant"}, {"model", "claude-test"}, {"stop_reason", "end_turn"},
                                {"content", json::array({{{"type", "text"}, {"text", "reply of " + tag}}})}}}};
  return prompt.dump() + "\n" + reply.dump() + "\n";
}

class HostileFilesE2E : public ::testing::Test {
 protected:
  fs::path user() const { return dir_.path() / "user"; }
  fs::path project() const { return user() / "project"; }
  fs::path transcripts() const { return user() / ".claude/projects" / claude::project_dir_name(project().string()); }

  // Starts the daemon with one good chat and pairs a phone whose requests give
  // up after a minute: a stuck daemon never answers, a busy one on a loaded
  // machine answers late.
  void start() {
    fs::create_directories(project());
    fs::create_directories(transcripts());
    fs::create_directories(dir_.path() / "tovix");
    test::write_file(transcripts() / "first.jsonl", good_chat("first", project()));
    ASSERT_TRUE(relay_.ok());
    // Freed memory is kept back by the address sanitizer's quarantine; without
    // one the peak is the program's own.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "quarantine_size_mb=0";
    daemon_.emplace(dir_.path(), test::DaemonProcess::Env{{"TOVIX_RELAYS", relay_.url()}, {"ASAN_OPTIONS", asan_options}});
    ASSERT_TRUE(daemon_->wait_for("Waiting for connections. Ctrl+C to stop.\n")) << daemon_->out();
    auto cmd = test::tovix_command({"client", "hello"}, dir_.path() / "tovix", user());
    cmd.env("SSL_CERT_FILE", test::relay_tls_files().ca);
    ASSERT_EQ(test::run_to_end(cmd).status, 0);
    const json file = json::parse(test::read_file(dir_.path() / "tovix/test-client.json"));
    client::ClientOptions options;
    options.short_limit = kAnswerLimit;
    auto made = client::BlockingClient::create(file["secret"].get<std::string>(), file["mac"].get<std::string>(),
                                               file["relay"].get<std::string>(), file["relayKey"].get<std::string>(),
                                               options);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    phone_.emplace(std::move(*made));
  }

  // One request; a test failure when it isn't answered within the limit.
  json call(const std::string& method, const json& args) {
    auto reply = (*phone_)->call(method, args.dump());
    EXPECT_TRUE(reply.has_value()) << method << ": " << reply.error().message();
    if (!reply) return nullptr;
    json answer = json::parse(*reply, nullptr, false);
    EXPECT_NE(answer.value("code", ""), "slow") << method << " wasn't answered within a minute";
    return answer;
  }

  // Asks for the project list until it names every one of `ids` (it is rebuilt
  // every 2 s), each answer within the limit; false at the deadline.
  bool listed(const std::vector<std::string>& ids) {
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = call("list_projects", json::object()).dump();
      if (::testing::Test::HasFailure()) return false;
      bool all = true;
      for (const auto& id : ids) all = all && text.find("\"" + id + "\"") != std::string::npos;
      if (all) return true;
    }
    return false;
  }

  static constexpr std::chrono::seconds kAnswerLimit{60};
  test::TempDir dir_{"tovix-e2e-hostile", "/var/tmp"};
  test::EnvGuard trust_{"SSL_CERT_FILE", test::relay_tls_files().ca};
  test::RelayProcess relay_;
  std::optional<test::DaemonProcess> daemon_;
  std::optional<client::BlockingClient> phone_;
};

struct Hostile {
  const char* id;  // the test's name
  const char* name;
  // Puts the file "hostile.jsonl" into the transcripts folder.
  std::function<void(const fs::path& file, const fs::path& project)> put;
};

const std::vector<Hostile>& hostile_files() {
  static const std::vector<Hostile> cases = {
      {"NestedArrays", "a line of 40,000 nested arrays",
       [](const fs::path& file, const fs::path& project) {
         // A chat with a title, so that it is listed and opened, whose second
         // line nests far deeper than any stack allows a walk to follow.
         const json deep{{"type", "user"}, {"uuid", "deep-u"}, {"parentUuid", "hostile-u"}, {"cwd", project.string()},
                         {"message", {{"role", "user"}, {"content", "@"}}}};
         std::string line = deep.dump();
         line.replace(line.find("\"@\""), 3, std::string(40'000, '[') + std::string(40'000, ']'));
         test::write_file(file, good_chat("hostile", project) + line + "\n");
       }},
      {"LinkToDevZero", "a link to /dev/zero",
       [](const fs::path& file, const fs::path&) { fs::create_symlink("/dev/zero", file); }},
      {"OneLineOf1GiB", "one line of 1 GiB",
       [](const fs::path& file, const fs::path&) {
         test::write_file(file, "");
         fs::resize_file(file, std::uintmax_t{1} << 30);  // sparse: no disk, all zero bytes, no newline
       }},
      {"Pipe", "a pipe", [](const fs::path& file, const fs::path&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
  };
  return cases;
}

class HostileFileE2E : public HostileFilesE2E, public ::testing::WithParamInterface<std::size_t> {};


TEST_P(HostileFileE2E, LeavesTheDaemonAndTheOtherChatsAlone) {
  const Hostile& hostile = hostile_files()[GetParam()];
  SCOPED_TRACE(hostile.name);
  start();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(listed({"first"}));
  const std::uint64_t before = peak_memory(daemon_->pid());
  ASSERT_GT(before, 0u);

  hostile.put(transcripts() / "hostile.jsonl", project());
  ASSERT_FALSE(HasFailure());
  // A chat that comes after the bad file is listed too: no scan is stuck on it.
  test::write_file(transcripts() / "later.jsonl", good_chat("later", project()));
  EXPECT_TRUE(listed({"first", "later"})) << daemon_->out();

  for (const char* id : {"first", "later"}) {
    const std::string messages = call("get_messages", {{"chatId", id}}).dump();
    EXPECT_NE(messages.find(std::string("reply of ") + id), std::string::npos) << messages;
  }
  // Opening the bad chat itself is answered one way or another.
  call("get_messages", {{"chatId", "hostile"}});
  EXPECT_TRUE(listed({"first", "later"}));
  EXPECT_TRUE(daemon_->running()) << daemon_->out();

  const std::uint64_t after = peak_memory(daemon_->pid());
  EXPECT_LT(after, before + 100 * 1024 * 1024) << "peak memory grew from " << before << " to " << after;
}

INSTANTIATE_TEST_SUITE_P(Files, HostileFileE2E, ::testing::Range<std::size_t>(0, hostile_files().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::string(hostile_files()[info.param].id);
                         });

}  // namespace
