/*
 * Turns a can_use_tool request into a PermissionQuestion, offers it to the current phone turn and
 * answers Claude Code once. ask_phone_permission sends only ids, kinds and labels to the phone,
 * with a oneshot reply sender. It then spawns answer_permission_request, which holds the options'
 * JSON answers. That task maps the chosen id back to its answer or falls back to the no-answer
 * denial. The builders make the JSON objects that each control response carries.
 */
#include "claude/permission_ask.h"

#include <utility>

#include <fmt/core.h>

#include "claude/output.h"
#include "runtime/task.h"
#include "claude/transcript.h"
#include "util/text.h"

namespace tovix::claude {

using i18n::Text;

namespace {

// Caps the detail at 4,000 characters, counted by take_chars rather than in bytes.
constexpr std::size_t kDetailLimit = 4000;

std::string cut_detail(std::string_view text) { return std::string(util::take_chars(text, kDetailLimit)); }

// The "always" label from the first "addRules" suggestion with rules.
Text always_label(const json::Value& suggestions) {
  // Only the first rule of the first addRules suggestion with a non-empty rules array names the
  // label. Its non-empty ruleContent is shown in backticks, for example `npm test`, else its
  // toolName, else "this tool". With no such suggestion, the label is the session-wide one.
  for (const auto& suggestion : suggestions) {
    auto type = string_member(suggestion, "type");
    const json::Value* rules = member(suggestion, "rules");
    if (!type || *type != "addRules" || !rules || !rules->is_array() || rules->empty()) continue;
    const json::Value& rule = rules->front();
    if (auto content = string_member(rule, "ruleContent"); content && !content->empty()) {
      return Text(T_ASK_ALWAYS_FOR, {{"what", Text::from(fmt::format("`{}`", *content))}});
    }
    if (auto tool = string_member(rule, "toolName")) {
      return Text(T_ASK_ALWAYS_FOR, {{"what", Text::from(std::string(*tool))}});
    }
    return Text(T_ASK_ALWAYS_FOR, {{"what", Text(T_ASK_THIS_TOOL)}});
  }
  return Text(T_ASK_ALWAYS_SESSION);
}

PermissionQuestion plan_question(const json::Value* input) {
  PermissionQuestion question;
  question.title = Text(T_PLAN_READY);
  if (input) {
    if (auto plan = string_member(*input, "plan")) question.detail = cut_detail(*plan);
  }
  // Both accepting options allow the call with the unchanged input and also set the session's
  // mode, to acceptEdits or to default. Rejecting sends the keep-planning message.
  question.options.push_back(
      {"plan-edits", "allow_always", Text(T_PLAN_ACCEPT_EDITS), allow_answer(input, set_mode_update("acceptEdits"))});
  question.options.push_back(
      {"plan-ask", "allow_once", Text(T_PLAN_ASK_EDITS), allow_answer(input, set_mode_update("default"))});
  question.options.push_back({"reject", "reject_once", Text(T_PLAN_KEEP_PLANNING), deny_answer(kKeepPlanning)});
  return question;
}

}  // namespace

json::Value allow_answer(const json::Value* input, std::optional<json::Value> updated_permissions) {
  json::Value answer = json::Value::object();
  answer["behavior"] = "allow";
  answer["updatedInput"] = input ? *input : json::Value(nullptr);
  if (updated_permissions) answer["updatedPermissions"] = std::move(*updated_permissions);
  return answer;
}

json::Value deny_answer(std::string_view message) {
  json::Value answer = json::Value::object();
  answer["behavior"] = "deny";
  answer["message"] = std::string(message);
  return answer;
}

json::Value set_mode_update(std::string_view mode) {
  json::Value update = json::Value::object();
  update["type"] = "setMode";
  update["mode"] = std::string(mode);
  update["destination"] = "session";
  return json::Value::array({std::move(update)});
}

PermissionQuestion permission_question(const json::Value& request) {
  const json::Value* input = member(request, "input");
  auto tool_name = string_member(request, "tool_name");
  if (tool_name && *tool_name == "ExitPlanMode") return plan_question(input);

  std::string name = tool_name ? std::string(*tool_name) : std::string("Tool");
  // display_name, when it is a string, overrides tool_name, and a non-blank description overrides
  // both as the title.
  if (auto display = string_member(request, "display_name")) name = *display;
  PermissionQuestion question;
  auto description = string_member(request, "description");
  question.title = Text::from(description && !util::is_blank(*description) ? std::string(*description) : name);
  if (input) {
    // The first of these keys that holds a string becomes the detail, so a request with both
    // command and path shows the command.
    for (const char* key : {"command", "file_path", "path", "url", "pattern"}) {
      if (auto value = string_member(*input, key)) {
        question.detail = cut_detail(*value);
        break;
      }
    }
  }
  question.options.push_back({"allow", "allow_once", Text(T_ASK_YES), allow_answer(input, std::nullopt)});
  const json::Value* suggestions = member(request, "permission_suggestions");
  if (suggestions && suggestions->is_array() && !suggestions->empty()) {
    // The always option hands the suggestions array back unchanged as updatedPermissions.
    question.options.push_back({"always", "allow_always", always_label(*suggestions), allow_answer(input, *suggestions)});
  }
  question.options.push_back({"reject", "reject_once", Text(T_ASK_NO), deny_answer(kDeniedFromPhone)});
  return question;
}

void ask_phone_permission(const DirectSessionHandle& session, json::Value request_id, const json::Value& request) {
  PermissionQuestion question = permission_question(request);
  auto [reply_tx, reply_rx] = runtime::oneshot<std::optional<std::string>>();
  agents::PermissionAsk ask;
  ask.title = question.title;
  ask.detail = question.detail;
  for (const auto& option : question.options) ask.options.push_back({option.id, option.kind, option.label});
  ask.reply = std::move(reply_tx);
  // The task is spawned even when delivery failed, so Claude Code still gets its denial; delivered
  // tells the task not to wait.
  const bool delivered = send_turn_event(*session, agents::turn_event::Permission{std::move(ask)});
  runtime::spawn(session->executor, answer_permission_request(std::move(question.options), std::move(request_id),
                                                              session, std::move(reply_rx), delivered));
}

runtime::Task<void> answer_permission_request(std::vector<PermissionOption> options, json::Value request_id,
                                              DirectSessionHandle session,
                                              runtime::OneshotReceiver<std::optional<std::string>> reply,
                                              bool delivered) {
  json::Value answer = deny_answer(kNoAnswerFromPhone);
  if (delivered) {
    // An empty outer value, an empty inner value, or an id that matches no option all keep the
    // no-answer denial.
    auto chosen = co_await reply.recv();
    if (chosen && *chosen) {
      for (auto& option : options) {
        if (option.id == **chosen) {
          answer = std::move(option.answer);
          break;
        }
      }
    }
  }
  auto line = control_response_line(std::move(request_id), true, std::move(answer));
  // A failed write is the writer's to handle (the output task sees the end).
  (void)co_await write_claude_line(std::move(session), std::move(line));
}

}  // namespace tovix::claude
