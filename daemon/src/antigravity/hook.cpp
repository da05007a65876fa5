/*
 * Connects the Antigravity CLI's hooks to phone approvals. install_antigravity_hook writes the
 * document from antigravity_hook_document to a folder's .agents/hooks.json; that document points
 * PreInvocation and PreToolUse at this program's antigravity-hook subcommand. When the CLI runs
 * the subcommand, antigravity_hook_main forwards the event over the turn's socket, and
 * handle_antigravity_hook_request answers it in the daemon. A tool call is allowed by the list of
 * tools that need no approval, by the chat's mode, or by the phone. Allowed steps of the turn's
 * own conversation are recorded in the shared ApprovalLedger.
 */
#include "antigravity/hook.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/core.h>

#include "agents/commands.h"
#include "agents/driver_helpers.h"
#include "agents/hook_command.h"
#include "agents/tools.h"
#include "antigravity/transcript.h"
#include "json/value.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"
#include "state/home.h"
#include "util/encoding.h"
#include "util/text.h"

namespace tovix::antigravity {
namespace {

// Tools allowed without asking in any mode; during the self-test, only for the turn's own
// conversation.
constexpr std::array<std::string_view, 16> kNoApproval = {
    "wait",          "finish",          "list_dir",       "read_file",       "view_file",       "search_web",
    "grep_search",   "find_by_name",    "send_message",   "read_resource",   "command_status",  "list_resources",
    "wait_5_seconds", "codebase_search", "list_permissions", "view_file_outline"};
// Question tools are always denied with kAskInReply, whatever the mode.
constexpr std::array<std::string_view, 3> kQuestions = {"ask_custom_permission", "ask_permission", "ask_question"};
// File edits are allowed without asking only in "edits" mode, and only when every path they name
// is inside the project.
constexpr std::array<std::string_view, 7> kFileEdits = {"sed_file",      "edit_file",    "write_file",
                                                        "write_to_file", "notebook_edit", "replace_file_content",
                                                        "multi_replace_file_content"};
// For these tools the phone is shown the command text.
constexpr std::array<std::string_view, 3> kCommands = {"run_command", "send_command_input", "notebook_execution"};
// Keys searched in this order; the first one holding a string gives the label's path.
constexpr std::array<std::string_view, 5> kPathKeys = {"Path", "TargetFile", "AbsolutePath", "path", "file_path"};
// The detail sent to the phone is cut to this many characters.
constexpr std::size_t kDetailChars = 4000;

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Serialises installs within this process, so two writes of hooks.json never overlap.
std::mutex& install_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The input's "conversationId" when it is a text.
std::optional<std::string> conversation_of(const json::Value& input) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find("conversationId");
  if (it == input.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// An integer that fits 64 signed bits.
std::optional<std::int64_t> step_index_of(const json::Value& input) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find("stepIdx");
  if (it == input.end()) return std::nullopt;
  // Unsigned values above INT64_MAX give none, signed ones pass as they are, and floats, strings
  // or a missing key give none.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

void record_allowed(ApprovalLedger& ledger, std::optional<std::int64_t> step, const std::string& name) {
  // A call without a step index is never recorded. A second allow of the same step replaces the
  // stored name.
  if (!step) return;
  std::lock_guard lock(ledger.mutex);
  ledger.allowed[*step] = name;
}

// Waits for the phone's answer to one question and replies to the hook.
runtime::Task<void> answer_hook_permission(runtime::OneshotSender<agents::HookReply> reply,
                                           runtime::OneshotReceiver<std::optional<std::string>> answer, bool sent,
                                           std::shared_ptr<ApprovalLedger> ledger, bool ours,
                                           std::optional<std::int64_t> step, std::string name) {
  std::optional<std::string> choice;
  // If the ask was never delivered, or the answer channel closed without a value, choice stays
  // empty and the hook is denied. Only the exact answer "allow" allows, and only the turn's own
  // conversation is recorded.
  if (sent) {
    auto got = co_await answer.recv();
    if (got) choice = std::move(*got);
  }
  if (choice && *choice == "allow") {
    if (ours) record_allowed(*ledger, step, name);
    (void)reply.send(antigravity_allow_reply());
  } else {
    (void)reply.send(antigravity_deny_reply(kDeclinedOnPhone));
  }
}

}  // namespace

std::string antigravity_hook_command(const std::filesystem::path& program_path, std::string_view event) {
  // The program path is made valid UTF-8 and single-quoted for the shell, e.g. "/opt/a b" gives
  // '/opt/a b' antigravity-hook PreToolUse.
  return fmt::format("'{}' antigravity-hook {}", agents::shell_single_quote(util::to_valid_utf8(program_path.string())),
                     event);
}

// One group, "tovix-phone-approvals", with a PreInvocation hook (timeout 30) and a PreToolUse hook
// matching every tool ("*") with timeout 900, long enough to wait on the phone.
std::string antigravity_hook_document(const std::filesystem::path& program_path) {
  json::Value invocation = json::Value::object();
  invocation["command"] = antigravity_hook_command(program_path, "PreInvocation");
  invocation["timeout"] = 30;
  invocation["type"] = "command";
  json::Value tool_hook = json::Value::object();
  tool_hook["command"] = antigravity_hook_command(program_path, "PreToolUse");
  tool_hook["timeout"] = 900;
  tool_hook["type"] = "command";
  json::Value tool_use = json::Value::object();
  tool_use["hooks"] = json::Value::array({tool_hook});
  tool_use["matcher"] = "*";
  json::Value group = json::Value::object();
  group["PreInvocation"] = json::Value::array({invocation});
  group["PreToolUse"] = json::Value::array({tool_use});
  json::Value document = json::Value::object();
  document["tovix-phone-approvals"] = std::move(group);
  return json::write_pretty(document);
}

std::expected<std::string, std::string> install_antigravity_hook(const std::filesystem::path& folder,
                                                                 const std::filesystem::path& program_path) {
  std::lock_guard lock(install_mutex());
  const std::string bytes = antigravity_hook_document(program_path);
  if (auto written = agents::write_verified_file(folder / ".agents" / "hooks.json", bytes); !written) {
    return std::unexpected(written.error());
  }
  // The result is the SHA-256 hex of exactly the bytes written, so it changes whenever the program
  // path does.
  return util::sha256_hex(bytes);
}

bool needs_no_approval(std::string_view name) { return one_of(kNoApproval, name); }

std::optional<std::string> antigravity_tool_path(const json::Value& args) {
  // The first path in kPathKeys order, or none.
  auto paths = antigravity_tool_paths(args);
  if (paths.empty()) return std::nullopt;
  return std::move(paths.front());
}

std::vector<std::string> antigravity_tool_paths(const json::Value& args) {
  std::vector<std::string> paths;
  if (!args.is_object()) return paths;
  for (auto key : kPathKeys) {
    auto it = args.find(std::string(key));
    if (it != args.end() && it->is_string()) paths.push_back(it->get<std::string>());
  }
  return paths;
}

bool antigravity_auto_allowed(std::string_view mode, std::string_view name, const json::Value& args,
                              const std::filesystem::path& folder) {
  // Checked in order. "full" allows everything, and tools that need no approval pass in any mode.
  // Outside "edits" everything else is asked. In "edits", invoke_subagent passes, and a file edit
  // passes only with at least one path, all inside the project. Example: edits plus write_to_file
  // with an outside TargetFile gives false, so the phone is asked.
  if (mode == "full") return true;
  if (needs_no_approval(name)) return true;
  if (mode != "edits") return false;
  if (name == "invoke_subagent") return true;
  if (!one_of(kFileEdits, name)) return false;
  const auto paths = antigravity_tool_paths(args);
  if (paths.empty()) return false;
  return std::all_of(paths.begin(), paths.end(),
                     [&](const std::string& path) { return agents::path_inside_project(folder, path); });
}

std::pair<i18n::Text, std::string> antigravity_permission_label(std::string_view name, const json::Value& args) {
  // Commands show the first string among CommandLine, Input and Command. Edits that name a path
  // show that path. Anything else shows the tool's name with its compact JSON arguments, or
  // nothing when they are null.
  if (one_of(kCommands, name)) {
    std::string detail;
    if (args.is_object()) {
      for (const char* key : {"CommandLine", "Input", "Command"}) {
        auto it = args.find(key);
        if (it != args.end() && it->is_string()) {
          detail = it->get<std::string>();
          break;
        }
      }
    }
    return {i18n::Text(T_RUN_A_COMMAND), std::move(detail)};
  }
  if (auto path = antigravity_tool_path(args); path && tool_kind_name(name) == "edit") {
    return {i18n::Text(T_EDIT_A_FILE), std::move(*path)};
  }
  return {i18n::Text(T_USE_TOOL, {{"tool", i18n::Text::from(std::string(name))}}),
          args.is_null() ? std::string() : json::write(args)};
}

runtime::Task<void> handle_antigravity_hook_request(agents::HookCall call, HookTurn& turn) {
  const auto conversation = conversation_of(call.input);
  const bool ours = conversation && *conversation == turn.conversation_id;
  // PreInvocation only marks the check-in, and only for the turn's own conversation, then always
  // lets the call go on. Events other than these two are answered with exit status 2.
  if (call.event == "PreInvocation") {
    if (ours) turn.checked_in = true;
    (void)call.reply.send(agents::HookReply{json::Value::object(), 0});
    co_return;
  }
  if (call.event != "PreToolUse") {
    (void)call.reply.send(agents::HookReply{json::Value::object(), 2});
    co_return;
  }
  std::string name;
  json::Value args;
  if (call.input.is_object()) {
    if (auto tc = call.input.find("toolCall"); tc != call.input.end() && tc->is_object()) {
      if (auto n = tc->find("name"); n != tc->end() && n->is_string()) name = n->get<std::string>();
      if (auto a = tc->find("args"); a != tc->end()) args = *a;
    }
  }
  const auto step = step_index_of(call.input);
  {
    // Every PreToolUse name is recorded, whichever conversation it came from; a missing name is
    // recorded as empty.
    std::lock_guard lock(turn.tool_names->mutex);
    turn.tool_names->names.push_back(name);
  }
  if (ours && step) {
    std::lock_guard lock(turn.ledger->mutex);
    turn.ledger->seen.insert(*step);
  }
  // Question tools are refused before any mode or self-test rule.
  if (one_of(kQuestions, name)) {
    (void)call.reply.send(antigravity_deny_reply(kAskInReply));
    co_return;
  }
  bool allowed = false;
  if (turn.self_test) {
    // The self-test refuses every tool that needs approval and every call of another conversation;
    // this refusal is what its verdict looks for.
    if (!needs_no_approval(name) || !ours) {
      (void)call.reply.send(antigravity_deny_reply(kSelfTestRefused));
      co_return;
    }
    allowed = true;
  } else if (ours) {
    // A call of another conversation is never allowed by this chat's mode: the phone decides.
    auto test = [mode = turn.mode, name, args, folder = turn.folder] {
      return antigravity_auto_allowed(mode, name, args, folder);
    };
    // The mode check runs on the blocking pool.
    allowed = co_await runtime::run_blocking(std::move(test));
  }
  if (allowed) {
    if (ours) record_allowed(*turn.ledger, step, name);
    (void)call.reply.send(antigravity_allow_reply());
    co_return;
  }

  log::out("{}[antigravity] asking the phone about {} in {}\n", log::log_timestamp(), log::log_safe(name),
           log::log_safe(conversation.value_or("?")));
  auto [title, detail] = antigravity_permission_label(name, args);
  // The phone's answer goes into a oneshot and is awaited by a separate task, so this handler
  // returns while the question is open.
  auto [answer_tx, answer_rx] = runtime::oneshot<std::optional<std::string>>();
  agents::PermissionAsk ask;
  ask.title = std::move(title);
  ask.detail = std::string(util::take_chars(detail, kDetailChars));
  ask.options = {agents::AskOption{"allow", "allow_once", i18n::Text(T_YES)},
                 agents::AskOption{"deny", "reject_once", i18n::Text(T_NO)}};
  ask.reply = std::move(answer_tx);
  agents::TurnEvent event = agents::turn_event::Permission{std::move(ask)};
  // A failed send means no one can answer, and answer_hook_permission then denies.
  const bool sent = (co_await turn.events.send(std::move(event))).has_value();
  auto executor = runtime::unstranded(co_await boost::asio::this_coro::executor);
  runtime::spawn(executor, answer_hook_permission(std::move(call.reply), std::move(answer_rx), sent, turn.ledger,
                                                  ours, step, std::move(name)));
}

agents::HookReply antigravity_allow_reply() {
  json::Value output = json::Value::object();
  output["decision"] = "allow";
  return {std::move(output), 0};
}

agents::HookReply antigravity_deny_reply(std::string_view text) {
  json::Value output = json::Value::object();
  output["decision"] = "deny";
  // Every denial reason ends with the request not to retry another way.
  output["reason"] = fmt::format("{} Don't retry it another way.", text);
  return {std::move(output), 0};
}

// The refusal answer handed to hook_command_request: PreToolUse gets a denial with the text, and
// any other event an empty object with exit status 2.
agents::HookReply antigravity_refusal_reply(std::string_view event, std::string_view text) {
  if (event == "PreToolUse") return antigravity_deny_reply(text);
  return {json::Value::object(), 2};
}

int antigravity_hook_main(std::string_view event) {
  const char* socket_path = std::getenv(kAntigravityHookEnv);
  const char* secret = std::getenv(kAntigravityTurnEnv);

  agents::HookReply reply;
  // Both variables must be set, and the secret must be valid UTF-8, before the socket is used.
  if (socket_path && secret && util::is_valid_utf8(secret)) {
    reply = agents::hook_command_request(STDIN_FILENO, socket_path, secret, event, antigravity_refusal_reply);
  } else {
    // No phone turn runs this agent: leave the decision to the agent's own prompt.
    agents::drop_hook_input(STDIN_FILENO);
    json::Value output = json::Value::object();
    if (event == "PreToolUse") output["decision"] = "ask";
    reply = {std::move(output), 0};
  }
  // The reply's JSON goes out through log::out, and its exit code is returned.
  log::out("{}{}\n", log::log_timestamp(), json::write(reply.output));
  return reply.exit;
}

}  // namespace tovix::antigravity
