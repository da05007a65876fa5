/*
 * Settles Cursor's hook calls for one phone turn against the turn's shared CursorTurnState.
 * handle_hook_message records each asked tool name in turn.asked under its mutex, then allows,
 * refuses or asks. A question goes out as a Permission event on turn.events, and waiting for the
 * answer is handed to a separately spawned answer_hook_permission task. That task replies to the
 * hook and adds approvals to the same shared AllowedTools that immediate allows use.
 * cursor_permission_label and is_cursor_image_asset serve this flow.
 */
#include "cursor/approvals.h"

#include <system_error>

#include <boost/asio/this_coro.hpp>

#include "agents/driver_helpers.h"
#include "agents/tools.h"
#include "cursor/hook.h"
#include "cursor/index.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"
#include "util/text.h"

namespace tovix::cursor {
namespace {

namespace fs = std::filesystem;

// A non-object, a missing key and a non-string value all give none, so a numeric "path" is treated
// as absent.
std::optional<std::string> string_member(const json::Value& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// "file_path", else "path", of the tool input.
std::optional<std::string> input_path(const json::Value& input) {
  // "file_path" wins when both are present; a non-string "file_path" falls back to "path".
  if (auto path = string_member(input, "file_path")) return path;
  return string_member(input, "path");
}

// Waits for the phone's answer to one question and answers the hook.
runtime::Task<void> answer_hook_permission(runtime::OneshotSender<agents::HookReply> reply,
                                           runtime::OneshotReceiver<std::optional<std::string>> answer,
                                           bool delivered, std::optional<agents::ToolKind> kind, std::string target,
                                           bool own, std::shared_ptr<AllowedTools> allowed) {
  std::optional<std::string> choice;
  // An undelivered question is never waited on, and a closed channel gives no value; in both cases
  // choice stays empty and the hook is denied.
  if (delivered) {
    if (auto got = co_await answer.recv()) choice = std::move(*got);
  }
  // Only the exact answer "allow" allows; "deny", any other word or no answer denies.
  if (choice && *choice == "allow") {
    // Counted only for classified tools of this chat's own conversation, and before the hook hears
    // the reply.
    if (kind && own) allowed->add(*kind, std::move(target));
    (void)reply.send(cursor_hook_allow());
  } else {
    (void)reply.send(cursor_hook_deny(agents::kDeclinedOnPhone));
  }
}

}  // namespace

std::pair<i18n::Text, std::string> cursor_permission_label(std::string_view tool, const json::Value& input) {
  const auto kind = agents::classify_tool_kind(tool);
  // Edit and delete questions show the input's path; a missing path gives an empty detail.
  if (kind == agents::ToolKind::edit) return {i18n::Text(agents::T_EDIT_A_FILE), input_path(input).value_or("")};
  if (kind == agents::ToolKind::remove) return {i18n::Text(agents::T_DELETE_A_FILE), input_path(input).value_or("")};
  if (kind == agents::ToolKind::shell) {
    return {i18n::Text(agents::T_RUN_A_COMMAND), string_member(input, "command").value_or("")};
  }
  std::string_view name = tool;
  // Only the "MCP:" prefix is removed, so "MCP:search" is shown as tool "search".
  if (name.starts_with("MCP:")) name.remove_prefix(4);
  return {i18n::Text(agents::T_USE_TOOL, {{"tool", i18n::Text::from(std::string(name))}}),
          input.is_null() ? std::string() : json::write(input)};
}

bool is_cursor_image_asset(const fs::path& path) {
  // Relative paths and any ".." component are refused before the file system is touched.
  if (!path.is_absolute()) return false;
  for (const auto& part : path) {
    if (part == "..") return false;
  }
  // Cheap name checks come first: "/p/projects/x/assets/image-1.png" passes them, while
  // "/p/assets/sub/image-1.png" does not.
  if (!path.filename().string().starts_with("image-") || path.parent_path().filename() != "assets") return false;
  // The folder as it really is: a link inside "projects" must not lead elsewhere.
  std::error_code ec;
  // A projects folder that can't be resolved, for example because it doesn't exist, refuses every
  // path.
  const fs::path projects = fs::canonical(cursor_config_dir() / "projects", ec);
  if (ec) return false;
  const fs::path parent = fs::canonical(path.parent_path(), ec);
  // Checked again after resolution, since a link can resolve to a folder with another name.
  if (ec || parent.filename() != "assets") return false;
  const auto relative = parent.lexically_relative(projects);
  // Empty means no common root and a leading ".." means outside; "." would mean the folder is
  // projects itself. Any of these refuses.
  if (relative.empty() || *relative.begin() == ".." || relative == ".") return false;
  // Writing through a link at the file's own name would land elsewhere.
  const auto status = fs::symlink_status(parent / path.filename(), ec);
  // The file need not exist yet: a missing file's status is neither a link nor a folder, so it
  // passes.
  return !fs::is_symlink(status) && !fs::is_directory(status);
}

runtime::Task<void> handle_hook_message(agents::HookCall call, CursorTurnState& turn) {
  if (call.event == "sessionStart") {
    // Replies with an empty object and exit 0.
    turn.checked_in = true;
    (void)call.reply.send(agents::HookReply{json::Value::object(), 0});
    co_return;
  }
  if (call.event != "preToolUse") {
    (void)call.reply.send(agents::HookReply{json::Value::object(), 2});
    co_return;
  }

  const std::string tool = string_member(call.input, "tool_name").value_or("");
  json::Value input;
  // tool_input is taken only from an object input; otherwise input stays null.
  if (call.input.is_object()) {
    if (auto it = call.input.find("tool_input"); it != call.input.end()) input = *it;
  }
  const auto conversation = string_member(call.input, "conversation_id");
  // A call without a conversation_id counts as this chat's own.
  const bool own = !conversation || *conversation == turn.chat_id;
  {
    // Every preToolUse tool name is recorded before any decision, including calls that end up
    // denied.
    std::lock_guard lock(turn.asked->mutex);
    turn.asked->names.push_back(tool);
  }
  const auto kind = agents::classify_tool_kind(tool);
  // Unclassified tools get an empty target.
  std::string target = kind ? agents::tool_input_path(*kind, input) : std::string();

  bool allow = false;
  // In the self-test only unclassified tools of the own conversation are allowed; outside it,
  // another conversation's call leaves allow false and goes to the phone.
  if (turn.self_test || !own) {
    // No phone can be asked in the self-test; another conversation's call is
    // never settled by this chat's mode.
    if (turn.self_test && (kind || !own)) {
      (void)call.reply.send(cursor_hook_deny(agents::kSelfTestRefused));
      co_return;
    }
    allow = turn.self_test;
  } else {
    // Captures copies of the mode, tool, input and folder, so the blocking thread never touches
    // turn.
    auto rule = [mode = turn.mode, tool, input, folder = turn.folder] {
      if (agents::is_auto_allowed(mode, tool, input, folder)) return true;
      if (tool != "Write") return false;
      const auto path = input_path(input);
      return path && is_cursor_image_asset(*path);
    };
    allow = co_await runtime::run_blocking(std::move(rule));
  }
  if (allow) {
    if (kind && own) turn.allowed->add(*kind, std::move(target));
    (void)call.reply.send(cursor_hook_allow());
    co_return;
  }

  log::out("{}[cursor] asking the phone about {} in {}\n", log::log_timestamp(), log::log_safe(tool),
           log::log_safe(conversation.value_or("?")));
  auto [title, detail] = cursor_permission_label(tool, input);
  auto [answer_tx, answer_rx] = runtime::oneshot<std::optional<std::string>>();
  agents::PermissionAsk ask;
  ask.title = std::move(title);
  // The detail is cut to kQuestionDetailChars characters through take_chars.
  ask.detail = std::string(util::take_chars(detail, kQuestionDetailChars));
  // The first field "allow" is the word answer_hook_permission compares against.
  ask.options = {agents::AskOption{"allow", "allow_once", i18n::Text(agents::T_YES)},
                 agents::AskOption{"deny", "reject_once", i18n::Text(agents::T_NO)}};
  ask.reply = std::move(answer_tx);
  agents::TurnEvent event = agents::turn_event::Permission{std::move(ask)};
  // A failed send still gets an answer: the spawned task sees delivered false and denies.
  const bool delivered = (co_await turn.events.send(std::move(event))).has_value();
  // The task runs on the unstranded executor and owns the hook reply and its own reference to
  // turn.allowed, so it can finish after this handler returns.
  auto executor = runtime::unstranded(co_await boost::asio::this_coro::executor);
  runtime::spawn(executor, answer_hook_permission(std::move(call.reply), std::move(answer_rx), delivered, kind,
                                                  std::move(target), own, turn.allowed));
}

}  // namespace tovix::cursor
