#pragma once
// Which Codex chats are held open on the Mac, and by what.
//
// Codex marks a thread it has open with a lock on
// "{CODEX_HOME}/thread-writer-locks/{thread id}.lock". A chat whose lock file
// another process holds is open on the Mac: in an app when the holder is one
// of the Codex app-server processes (the ChatGPT app, the Codex app, the VS
// Code extension), else in a terminal. The daemon's own sessions
// (codex/threads.h) never count.
//
// The only state is the holder-app map that the agent's holder_app reads,
// behind its own mutex (held only to change or read entries, never across
// `lsof`). Everything blocks (folder listing, lock tests, `ps` through the
// snapshot, `lsof` for at most 10 s): call it from the blocking pool.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent.h"
#include "agents/processes.h"
#include "model/model.h"

namespace tovix::codex {

// A running Codex app-server: its pid as the process list gives it, and the
// app it belongs to ("ChatGPT", "Codex", "VS Code"), when that can be told.
struct CodexProcess {
  std::string pid;
  std::optional<std::string> app;
  bool operator==(const CodexProcess&) const = default;
};

// One process line ("{pid} {command line}"): a Codex app-server when the first
// " app-server" of the command line ends a word and is preceded by a text
// holding "codex"; none otherwise.
std::optional<CodexProcess> classify_codex_process(std::string_view line);

// "{pid} {command}\n" per process of the snapshot; the snapshot's error text
// when it failed.
std::expected<std::string, std::string> process_lines(agents::ProcessSnapshot& processes);

// The wanted chat ids whose lock file another process holds (a record lock, or
// on Linux also a flock() lock), leaving out the daemon's own sessions' threads.
agents::ChatIdSet locked_codex_threads(const agents::ChatIdSet& wanted);

// The Codex agent's open_chats: each locked chat with holder::kApp when a Codex
// app-server holds its lock file (its app is recorded for holder_app) and
// holder::kTerminal otherwise. The chats asked about lose their recorded apps
// first. Always an answer.
agents::OpenChats codex_chat_in_use(const std::vector<model::ChatSummary>& chats, agents::ProcessSnapshot& processes);

// One chat with a fresh snapshot: holder::kTerminal, kApp or kNobody.
std::uint8_t codex_holder_state(const model::ChatSummary& chat);

// The app recorded for the chat by the last check that asked about it.
std::optional<std::string> codex_holder_app(std::string_view chat_id);

}  // namespace tovix::codex
