#pragma once
// The compatibility check of a custom agent's or the Claude start command's
// program, run before it is stored: does it start, answer Claude Code's
// "initialize" control request, write its live session file into a config
// folder the daemon can read, and is it signed in? It also reads the version.
// And the background version probe that every custom agent and the launch
// agent use for their version.
//
// The check runs the program three times, each from $HOME, in a process group
// of its own: `--version` (5 s), the stream-json session (16 s from the
// request, plus 2 s for the session file after the answer), `auth status`
// (5 s); the whole check is bounded to 45 s. When that limit passes, the
// session's whole process group is killed before its leader is reaped. The
// callers serialise checks through their own change locks.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/agent.h"
#include "custom/draft.h"
#include "custom/validation.h"
#include "platform/files.h"

namespace tovix::claude {
struct ClaudeEngine;
}  // namespace tovix::claude

namespace tovix::custom {

struct CheckLimits {
  using Duration = std::chrono::steady_clock::duration;
  Duration version = std::chrono::seconds(5);       // the `--version` run
  Duration check = std::chrono::seconds(16);        // from the request to the answer and the folder
  Duration folder_grace = std::chrono::seconds(2);  // after a successful answer, for the session file
  Duration sign_in = std::chrono::seconds(5);       // the `auth status` run
  Duration overall = std::chrono::seconds(45);      // the whole check
};

// What the program was seen to use: its config folder (canonical, invalid
// UTF-8 replaced) and its version text, when it gave one.
struct CheckPass {
  std::string data_folder;
  std::optional<std::string> version;
  bool operator==(const CheckPass&) const = default;
};

// The folder rules of the caller. `wanted` is the standard Claude folder for
// every caller. With `others` (custom agents: the folders other custom agents
// use) the program must use a folder of its own, and the one of `previous`
// when given (an edit); without (the launch settings) it must use `wanted`.
struct FolderRules {
  std::filesystem::path wanted;
  std::optional<std::vector<std::filesystem::path>> others;
  std::optional<std::filesystem::path> previous;
};

// The whole check, bounded to limits.overall ({"start", "noAnswer"} then).
boost::asio::awaitable<std::expected<CheckPass, ControlErrorBody>> run_custom_check(ValidatedDraft candidate,
                                                                           FolderRules rules,
                                                                           CheckLimits limits = {});

// The config folder whose "sessions/<pid>.json" names the process `pid` or one
// of its descendants: first the CLAUDE_CONFIG_DIR of each of those processes,
// then `configured`, then `wanted`; made canonical when possible. Blocking.
std::optional<std::filesystem::path> probe_config_folder(pid_t pid,
                                                         const std::optional<std::filesystem::path>& configured,
                                                         const std::filesystem::path& wanted);

// ---- Version of a custom agent's program ----

// One per custom agent (and per launch agent), shared with its probe thread.
struct VersionCache {
  std::mutex mutex;
  std::optional<std::string> version;
  // The program file's modification time `version` holds for; none before the
  // first probe and after a reset.
  std::optional<platform::FileTime> mtime;
  bool running = false;  // a probe thread is under way
  bool failed = false;   // the last probe gave no result; no new probe until a reset
};

// The cached version at once; starts a background `--version` probe (5 s) when
// none runs, the last didn't fail, and the program file's modification time
// differs from the cached one.
std::optional<std::string> probe_engine_version(const claude::ClaudeEngine& engine,
                                                const std::shared_ptr<VersionCache>& cache);
// Forgets the modification time and the failed mark: the next read probes again.
void reset_version_cache(VersionCache& cache);

}  // namespace tovix::custom
