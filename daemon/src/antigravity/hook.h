#pragma once
// Approvals of Antigravity phone turns through the CLI's hooks: the hook file
// that makes `agy` run the daemon's own program before every invocation and
// tool call, the `antigravity-hook <EVENT>` subcommand that it runs, and the
// turn's side: which calls run without asking, when the phone is asked, and the
// ledger of what the hook allowed and saw, which the turn runner checks against
// the steps `agy` reports.
//
// The hook file is ".agents/hooks.json" in home_dir()/"antigravity-hooks" (the
// folder every phone turn gives `agy` with "--add-dir"), written whole by
// install_antigravity_hook under a process-wide mutex.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/driver_helpers.h"
#include "agents/hook_socket.h"
#include "agents/turn_driver.h"
#include "i18n/text.h"
#include "json/value.h"
#include "runtime/runtime.h"

namespace tovix::antigravity {

// The folder of the home folder that holds Antigravity turns' hook sockets, and the
// two variables through which a turn hands its socket to the hook command.
inline constexpr std::string_view kAntigravityHookFolder = "antigravity-sockets";
inline constexpr const char* kAntigravityHookEnv = "TOVIX_ANTIGRAVITY_HOOK";  // socket path
inline constexpr const char* kAntigravityTurnEnv = "TOVIX_ANTIGRAVITY_TURN";  // turn secret

// {"decision": "allow"}, exit 0.
agents::HookReply antigravity_allow_reply();
// {"decision": "deny", "reason": "{text} Don't retry it another way."}, exit 0.
agents::HookReply antigravity_deny_reply(std::string_view text);
// The hook socket's refusal: the deny answer for "PreToolUse", an empty object with
// exit code 2 for any other event.
agents::HookReply antigravity_refusal_reply(std::string_view event, std::string_view text);

using agents::kDeclinedOnPhone;
using agents::kSelfTestRefused;
using agents::T_EDIT_A_FILE;
using agents::T_NO;
using agents::T_RUN_A_COMMAND;
using agents::T_USE_TOOL;
using agents::T_YES;

// Deny reason given to the agent (English: it goes to the model, not the phone).
inline constexpr std::string_view kAskInReply =
    "The user reads your replies on their phone and can't answer this here: ask in your reply instead.";

// The hook command for an event: the program path in single quotes ('\'' for a
// quote in it), " antigravity-hook " and the event.
std::string antigravity_hook_command(const std::filesystem::path& program_path, std::string_view event);
// The hook file's text: two-space indentation, keys in byte order, no final newline.
std::string antigravity_hook_document(const std::filesystem::path& program_path);
// Writes `folder`/.agents/hooks.json (private, atomic), reads it back and checks
// it; the SHA-256 of its bytes as 64 lowercase hex digits. Errors: "{path}:
// {error}" (write, read or parse), "{path} didn't keep what was written".
// Blocking; any thread.
std::expected<std::string, std::string> install_antigravity_hook(const std::filesystem::path& folder,
                                                                 const std::filesystem::path& program_path);

// Tools that never need asking.
bool needs_no_approval(std::string_view name);
// The first text among args "Path", "TargetFile", "AbsolutePath", "path", "file_path".
std::optional<std::string> antigravity_tool_path(const json::Value& args);
// Every one of them that is a text, in that order.
std::vector<std::string> antigravity_tool_paths(const json::Value& args);
// Whether the call runs without asking: "full" everything; "edits" the tools that
// need no approval, "invoke_subagent", and file edits whose every path lies in the
// project; any other mode only the tools that need no approval. Blocks (paths).
bool antigravity_auto_allowed(std::string_view mode, std::string_view name, const json::Value& args,
                              const std::filesystem::path& folder);
// The phone question's title and detail (uncut).
std::pair<i18n::Text, std::string> antigravity_permission_label(std::string_view name, const json::Value& args);

// What the hook allowed and saw in one turn; only calls of the turn's own
// conversation with an integer "stepIdx" are recorded. Shared by the turn
// runner and the answer tasks; each access holds `mutex` for one insert or lookup.
struct ApprovalLedger {
  std::mutex mutex;
  std::map<std::int64_t, std::string> allowed;  // step index → tool name the hook allowed
  std::set<std::int64_t> seen;                  // step indexes the hook was asked about
};

// The tool name of every "PreToolUse" request, whatever its conversation, in order.
struct HookToolNames {
  std::mutex mutex;
  std::vector<std::string> names;
};

// What a hook request needs to know of the running turn.
struct HookTurn {
  std::string conversation_id;
  std::filesystem::path folder;
  std::string mode;
  bool self_test = false;
  agents::TurnEventSender events;
  std::shared_ptr<ApprovalLedger> ledger;
  std::shared_ptr<HookToolNames> tool_names;
  bool checked_in = false;  // a "PreInvocation" of this conversation arrived
};

// Answers one hook request of the turn (the turn runner calls it for each, one at
// a time). Questions for the phone are answered by a task of their own
// (answer_hook_permission) that this doesn't wait for. A request of another
// conversation is never allowed by this turn's mode: it is denied (questions,
// self-test) or asked. Resumes on the caller's executor.
runtime::Task<void> handle_antigravity_hook_request(agents::HookCall call, HookTurn& turn);

// Reads the event's input from standard input, asks the phone turn named by the two
// variables (or answers by itself when they aren't both set: no phone turn runs),
// prints the answer as one line of JSON and returns the exit code.
int antigravity_hook_main(std::string_view event);

}  // namespace tovix::antigravity
