// A phone following `tovix run` through the watch streams: `tovix client
// watch_session` sees a Claude chat's history and the lines appended to its
// transcript, and `tovix client watch_list` hears of a new transcript.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/client_stream.h"
#include "support/daemon_process.h"
#include "support/files.h"
#include "support/relay_process.h"
#include "support/relay_tls.h"
#include "support/tovix_run.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace tovix;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Fixed chat ids; the transcript file names and the chatId the client sends both come from these,
// so they must match.
constexpr const char* kChat = "6a1f0c2e-5b7d-4e3a-9c81-2f4d6b8a0e17";
constexpr const char* kNewChat = "7d2e9a41-0c6b-4f58-8e13-b5a7c9d1f320";

// One line of a Claude transcript.
std::string transcript_line(const std::string& type, const std::string& uuid, const std::optional<std::string>& parent,
                            const std::string& session, const fs::path& cwd, const std::string& text) {
  // One compact JSON object per line with a fixed timestamp; parentUuid is JSON null for the first
  // line of a chat.
  Json line{{"type", type},
            {"uuid", uuid},
            {"parentUuid", parent ? Json(*parent) : Json(nullptr)},
            {"sessionId", session},
            {"timestamp", "2025-03-01T10:00:01Z"},
            {"cwd", cwd.string()}};
  // A user message carries its text as a plain string, an assistant message as an array of typed
  // text blocks plus model and stop reason.
  if (type == "user") {
    line["message"] = {{"role", "user"}, {"content", text}};
  } else {
    line["message"] = {{"role", "assistant"},
                       {"model", "claude-test"},
                       {"stop_reason", "end_turn"},
                       {"content", Json::array({{{"type", "text"}, {"text", text}}})}};
  }
  // dump() gives one-line JSON, and the newline keeps each record on its own line of the .jsonl
  // file.
  return line.dump() + "\n";
}

using test::ClientStream;

// SetUp writes a two-message transcript, starts the relay and then the daemon, and runs "client
// hello" once; each test then watches through a separate client process.
class WatchE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "tovix");
    fs::create_directories(work_);
    fs::create_directories(project_folder());
    std::string first;
    // u1 followed by a1 with parent u1 gives a two-message history, which the reset check counts.
    first += transcript_line("user", "u1", std::nullopt, kChat, work_, "What is in this folder?");
    first += transcript_line("assistant", "a1", "u1", kChat, work_, "Nothing yet.");
    test::write_file(transcript(kChat), first);
    ASSERT_TRUE(relay_.ok());
    // Started only after the transcript exists and the relay is up.
    daemon_.emplace(dir_.path(), test::DaemonProcess::Env{{"TOVIX_RELAYS", relay_.url()}});
    ASSERT_TRUE(daemon_->wait_for("Waiting for connections. Ctrl+C to stop.\n")) << daemon_->out();
    // A successful hello shows the client reaches the daemon before any watch starts.
    auto hello = test::run_to_end(tovix({"client", "hello"}));
    ASSERT_EQ(hello.status, 0) << hello.out << hello.err;
  }

  // Every '/' and '.' in the working path becomes '-', so "/var/tmp/x/user/code/app" gives the
  // folder "-var-tmp-x-user-code-app".
  fs::path project_folder() const {
    std::string name = work_.string();
    for (auto& c : name) {
      if (c == '/' || c == '.') c = '-';
    }
    return dir_.path() / "user/.claude/projects" / name;
  }
  fs::path transcript(const std::string& id) const { return project_folder() / (id + ".jsonl"); }
  // Appends without truncating, so earlier lines stay as they were.
  void append(const std::string& id, const std::string& text) {
    std::ofstream out(transcript(id), std::ios::app);
    out << text;
  }

  platform::Command tovix(const std::vector<std::string>& args) const {
    auto cmd = test::tovix_command(args, dir_.path() / "tovix", dir_.path() / "user");
    // Points TLS at the test relay's CA so the client accepts the relay's certificate.
    cmd.env("SSL_CERT_FILE", test::relay_tls_files().ca);
    return cmd;
  }

  test::TempDir dir_{"tovix-e2e-watch", "/var/tmp"};
  fs::path work_ = dir_.path() / "user/code/app";
  test::RelayProcess relay_;
  std::optional<test::DaemonProcess> daemon_;
};

TEST_F(WatchE2E, SessionShowsTheHistoryThenAnAppendedLine) {
  // The argument is the chat id as compact JSON; --secs bounds how long the client keeps the
  // stream open.
  ClientStream watch(tovix({"client", "watch_session", Json{{"chatId", kChat}}.dump(), "--secs", "60"}));
  auto state = watch.next();
  ASSERT_TRUE(state) << watch.seen() << daemon_->out();
  if ((*state)["type"] == "error" &&
      state->value("message", "").find("can't run chats on this Mac yet") != std::string::npos) {
    // This build's Claude agent doesn't read transcripts yet.
    GTEST_SKIP() << state->dump();
  }
  ASSERT_EQ((*state)["type"], "state") << watch.seen();
  EXPECT_EQ((*state)["chatId"], kChat);
  // The state frame must have exactly 20 keys; an added or dropped field fails here.
  EXPECT_EQ(state->size(), 20u) << state->dump();
  auto reset = watch.next();
  ASSERT_TRUE(reset) << watch.seen();
  ASSERT_EQ((*reset)["type"], "reset") << watch.seen();
  ASSERT_EQ((*reset)["messages"].size(), 2u) << reset->dump();
  EXPECT_EQ((*reset)["messages"][1]["text"], "Nothing yet.");

  const auto appended_at = Clock::now();
  // u2's parent is a1, continuing the chain of the history.
  append(kChat, transcript_line("user", "u2", "a1", kChat, work_, "And now?"));
  auto lines = watch.until("message");
  // Measured from the write to the arrival of the message frame.
  const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - appended_at);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["message"]["text"], "And now?") << watch.seen();
  // The store is looked at every 500 ms; the delay is recorded, not asserted
  // (timings belong to the benchmarks).
  RecordProperty("append_to_message_ms", static_cast<int>(delay.count()));
}

TEST_F(WatchE2E, ListAnnouncesANewTranscript) {
  ClientStream list(tovix({"client", "watch_list", "--secs", "60"}));
  // The agent list comes first; the list's first check writes nothing.
  auto agents = list.next();
  ASSERT_TRUE(agents) << list.seen() << daemon_->out();
  EXPECT_EQ((*agents)["type"], "agents");
  // The 4 s wait lets the list make its first check before the new file exists, so the file shows
  // up as a change.
  std::this_thread::sleep_for(4s);
  test::write_file(transcript(kNewChat), transcript_line("user", "n1", std::nullopt, kNewChat, work_, "A new chat"));
  auto lines = list.until("list_changed");
  ASSERT_FALSE(lines.empty());
  const auto etag = lines.back().value("etag", "");
  // The etag must be 16 lowercase hex characters.
  EXPECT_TRUE(std::regex_match(etag, std::regex("[0-9a-f]{16}"))) << lines.back().dump();

  // The phone then asks for the list: the new chat is there, under that etag.
  auto projects = test::run_to_end(tovix({"client", "list_projects", "{}"}));
  ASSERT_EQ(projects.status, 0) << projects.err;
  EXPECT_NE(projects.out.find(kNewChat), std::string::npos) << projects.out;
  EXPECT_NE(projects.out.find(etag), std::string::npos) << projects.out;
}

}  // namespace
