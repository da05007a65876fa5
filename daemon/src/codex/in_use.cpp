/*
 * Finds which of a set of Codex chats another process holds open by testing the thread-writer lock
 * files, and names the app holding each one. codex_chat_in_use drives the work:
 * locked_codex_threads runs first, and only when some chat is locked do process_lines and
 * classify_codex_process pick out the app-server pids. lsof then maps the lock files those pids
 * have open back to chat ids, and the result is written into the holder-app map under its mutex.
 * codex_holder_state runs the same path for one chat, while codex_holder_app only reads what the
 * last check left in the map.
 */
#include "codex/in_use.h"

#include <mutex>
#include <unordered_map>

#include "codex/install.h"
#include "codex/outside.h"
#include "codex/threads.h"
#include "platform/file_locks.h"
#include "util/text.h"

namespace tovix::codex {
namespace fs = std::filesystem;
namespace {

// Process-wide record of the app holding each chat, filled by codex_chat_in_use and read by
// codex_holder_app; every access goes through mutex.
struct HolderApps {
  std::mutex mutex;
  std::unordered_map<std::string, std::string> apps;  // chat id -> "ChatGPT", "Codex", "VS Code"
};

HolderApps& codex_holder_apps() {
  static HolderApps holders;
  return holders;
}

// True when nothing follows " app-server" or the next character is a Unicode space, so "codex
// app-server --flag" matches but "codex app-servers" does not.
bool ends_word(std::string_view rest) {
  if (rest.empty()) return true;
  char32_t c = 0;
  util::char_at(rest, 0, c);
  return util::is_unicode_space(c);
}

}  // namespace

// Example: "412 /Applications/ChatGPT.app/Contents/Resources/codex app-server" splits at its first
// blank into pid "412" and the command; the text before " app-server" holds "codex" and
// "/ChatGPT.app/", so the app is "ChatGPT". Only the first " app-server" is tested.
std::optional<CodexProcess> classify_codex_process(std::string_view line) {
  line = util::trim(line);
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view command = line.substr(blank + 1);
  constexpr std::string_view marker = " app-server";
  const std::size_t at = command.find(marker);
  if (at == std::string_view::npos || !ends_word(command.substr(at + marker.size()))) return std::nullopt;
  const std::string_view program = command.substr(0, at);
  if (program.find("codex") == std::string_view::npos) return std::nullopt;
  // An app-server whose path matches none of the app patterns is still returned, with no app, so
  // its locks count as held by an app.
  CodexProcess process{std::string(line.substr(0, blank)), std::nullopt};
  if (program.find("/ChatGPT.app/") != std::string_view::npos) {
    process.app = "ChatGPT";
  } else if (program.find("/Codex") != std::string_view::npos &&
             program.find(".app/Contents/") != std::string_view::npos) {
    process.app = "Codex";
  } else if (program.find("/.vscode") != std::string_view::npos ||
             program.find("/Visual Studio Code") != std::string_view::npos) {
    process.app = "VS Code";
  }
  return process;
}

std::expected<std::string, std::string> process_lines(agents::ProcessSnapshot& processes) {
  const auto& rows = processes.rows();
  if (!rows) return std::unexpected(rows.error());
  std::string text;
  for (const auto& row : *rows) {
    text += std::to_string(row.pid);
    text += ' ';
    text += row.command;
    text += '\n';
  }
  return text;
}

// A missing or unreadable lock folder gives an empty set. Links are refused both in the listing
// and when opening. A lock file that can't be opened counts as not locked. One lock table serves
// every test in the call.
agents::ChatIdSet locked_codex_threads(const agents::ChatIdSet& wanted) {
  agents::ChatIdSet locked;
  const auto own = codex_registry_snapshot();
  const fs::path folder = codex_home_dir() / "thread-writer-locks";
  const auto entries = agents::list_outside_folder(folder, Links::Refuse);
  if (!entries) return locked;
  platform::LockTable table;
  for (const auto& entry : *entries) {
    const fs::path name(entry.name);
    if (name.extension() != ".lock") continue;
    std::string id = util::to_valid_utf8(name.stem().string());
    if (!wanted.contains(id) || own.contains(id)) continue;
    auto file = open_outside(folder / name, Links::Refuse);
    if (!file) continue;
    if (platform::locked_by_other(file->fd.get(), table)) locked.insert(std::move(id));
  }
  return locked;
}

agents::OpenChats codex_chat_in_use(const std::vector<model::ChatSummary>& chats, agents::ProcessSnapshot& processes) {
  agents::ChatIdSet wanted;
  for (const auto& chat : chats) wanted.insert(chat.id);
  const auto locked = locked_codex_threads(wanted);

  std::vector<CodexProcess> codex_processes;
  std::unordered_map<std::string, std::string> lock_holders;  // chat id -> pid
  // ps and lsof run only when some chat is locked, so the usual case spawns nothing.
  if (!locked.empty()) {
    if (auto lines = process_lines(processes)) {
      for (std::string_view text = *lines; !text.empty();) {
        if (auto process = classify_codex_process(util::next_line(text))) codex_processes.push_back(std::move(*process));
      }
    }
    if (!codex_processes.empty()) {
      std::string pids;
      for (const auto& process : codex_processes) {
        if (!pids.empty()) pids += ',';
        pids += process.pid;
      }
      // "-a" ANDs the pid filter with the rest, "-n -P" skip host and port name lookups, and "-F
      // n" prints file names as fields. If lsof fails, every locked chat falls through to
      // kTerminal below.
      if (auto output = agents::run_lsof({"-a", "-n", "-P", "-p", pids, "-F", "n"})) {
        for (const auto& [pid, name] : agents::lsof_names(*output)) {
          if (name.find("/thread-writer-locks/") == std::string::npos) continue;
          const std::string_view last = std::string_view(name).substr(name.rfind('/') + 1);
          if (last.size() < 5 || !last.ends_with(".lock")) continue;
          // Example: pid "412" holding ".../thread-writer-locks/abc.lock" gives
          // lock_holders["abc"] = "412"; a later holder of the same file overwrites it.
          lock_holders[std::string(last.substr(0, last.size() - 5))] = pid;
        }
      }
    }
  }

  agents::OpenChats open;
  auto& holders = codex_holder_apps();
  std::lock_guard guard(holders.mutex);
  // Every asked-about chat loses its recorded app before any is set, so a chat no longer held by
  // an app stops reporting one. Chats not asked about keep theirs.
  for (const auto& id : wanted) holders.apps.erase(id);
  for (const auto& id : locked) {
    auto holder = lock_holders.find(id);
    // Locked, but no app-server was seen holding the lock: counted as open in a terminal.
    if (holder == lock_holders.end()) {
      open[id] = agents::holder::kTerminal;
      continue;
    }
    open[id] = agents::holder::kApp;
    // Pids are compared as text, just as ps and lsof printed them; an app is recorded only when
    // the process's path told one.
    for (const auto& process : codex_processes) {
      if (process.pid != holder->second) continue;
      if (process.app) holders.apps[id] = *process.app;
      break;
    }
  }
  return open;
}

std::uint8_t codex_holder_state(const model::ChatSummary& chat) {
  agents::ProcessSnapshot processes;
  const auto open = codex_chat_in_use({chat}, processes);
  auto it = open.find(chat.id);
  // kNobody when the chat's lock isn't held by another process.
  return it == open.end() ? agents::holder::kNobody : it->second;
}

std::optional<std::string> codex_holder_app(std::string_view chat_id) {
  auto& holders = codex_holder_apps();
  std::lock_guard guard(holders.mutex);
  auto it = holders.apps.find(std::string(chat_id));
  if (it == holders.apps.end()) return std::nullopt;
  return it->second;
}

}  // namespace tovix::codex
