/*
 * Turns the app-server's own messages into work for the session. codex_approval_request reads each
 * message and sends notifications to codex_handle_notification, approval requests to
 * handle_approval and any other request to refuse_request. handle_approval builds the question
 * with approval_question, counts it in session.pending_approvals, emits it to the turn and spawns
 * codex_approval_reply. That task waits on a oneshot channel for the choice, maps it through
 * approval_result and sends the response. The shared state is the pending counter,
 * file_change_paths under file_changes_mutex, and turn_done under turn_done_mutex.
 */
#include "codex/approvals.h"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "codex/messages.h"
#include "codex/notifications.h"
#include "codex/records.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "util/text.h"

namespace tovix::codex {
namespace {

using i18n::Text;

constexpr std::string_view kCommandApproval = "item/commandExecution/requestApproval";
constexpr std::string_view kFileChangeApproval = "item/fileChange/requestApproval";
constexpr std::string_view kPermissionsApproval = "item/permissions/requestApproval";

// Echoes the request's id so the client can match the reply; `key` is "result" for an answer or
// "error" for a refusal.
json::Value response(const json::Value& id, const char* key, json::Value value) {
  json::Value message = json::Value::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message[key] = std::move(value);
  return message;
}

// Taken from the ask before it is moved into the event, since the reply task needs the ids after
// the ask is gone.
std::vector<std::string> option_ids(const agents::PermissionAsk& ask) {
  std::vector<std::string> ids;
  for (const auto& option : ask.options) ids.push_back(option.id);
  return ids;
}

// One approval request's end: the phone's choice (when a turn took the
// question) becomes the answer; the request stops counting as pending.
runtime::Task<void> codex_approval_reply(json::Value id, std::string method, json::Value permissions,
                                         std::vector<std::string> offered,
                                         runtime::OneshotReceiver<std::optional<std::string>> reply,
                                         std::shared_ptr<transport::JsonRpcClient> client,
                                         std::shared_ptr<std::atomic<int>> pending, bool reached) {
  // An empty choice is answered as a refusal by approval_result.
  std::optional<std::string> choice;
  // When no turn took the question, nothing will ever send on `reply`, so waiting is skipped. A
  // channel that yields no value also leaves the choice empty.
  if (reached) {
    if (auto chosen = co_await reply.recv()) choice = std::move(*chosen);
  }
  // A command request answered "allow" (a permissions id, not offered here) becomes {"decision":
  // "decline"}.
  json::Value result = approval_result(method, choice, offered, permissions);
  transport::touch_jsonrpc_activity(*client);
  (void)co_await transport::jsonrpc_send(client, response(id, "result", std::move(result)));
  // The count drops whether or not the send succeeded, since the send's result is discarded.
  pending->fetch_sub(1);
}

void handle_approval(CodexSession& session, const transport::IncomingRequest& request,
                     const boost::asio::any_io_executor& executor) {
  // Holds the paths recorded for this file-change item; it stays empty for other methods or an
  // unknown itemId.
  std::optional<std::string> file_change_text;
  if (request.method == kFileChangeApproval) {
    if (auto item = json_member_text(&request.params, "itemId")) {
      std::lock_guard lock(session.file_changes_mutex);
      if (auto it = session.file_change_paths.find(*item); it != session.file_change_paths.end()) {
        // Copied out so the mutex is held only for the lookup.
        file_change_text = it->second;
      }
    }
  }
  agents::PermissionAsk ask = approval_question(request.method, request.params, file_change_text);
  // The sender rides inside the question to whoever answers it; the receiver goes to the reply
  // task.
  auto [reply_tx, reply_rx] = runtime::oneshot<std::optional<std::string>>();
  ask.reply = std::move(reply_tx);
  std::vector<std::string> offered = option_ids(ask);
  // Counted before the phone can see it, so an answer can't come before the count.
  session.pending_approvals->fetch_add(1);
  const bool reached = codex_emit_event(session, agents::turn_event::Permission{std::move(ask)});
  // A request without "permissions" passes JSON null, which approval_result only returns when the
  // choice is "allow".
  const json::Value* permissions = json_member(&request.params, "permissions");
  // The arguments are taken by value into the coroutine, so the task does not depend on `request`
  // or `session` outliving this call.
  runtime::spawn(executor, codex_approval_reply(request.id, request.method,
                                                permissions != nullptr ? *permissions : json::Value(nullptr),
                                                std::move(offered), std::move(reply_rx), session.client,
                                                session.pending_approvals, reached));
}

// The answer to a request Tovix doesn't handle.
runtime::Task<void> refuse_request(std::shared_ptr<transport::JsonRpcClient> client, json::Value id) {
  json::Value error = json::Value::object();
  // -32601 is JSON-RPC's "method not found" code.
  error["code"] = -32601;
  error["message"] = "not supported by Tovix";
  transport::touch_jsonrpc_activity(*client);
  (void)co_await transport::jsonrpc_send(std::move(client), response(id, "error", std::move(error)));
}

}  // namespace

bool is_approval_method(std::string_view method) {
  return method == kCommandApproval || method == kFileChangeApproval || method == kPermissionsApproval;
}

agents::PermissionAsk approval_question(std::string_view method, const json::Value& params,
                                        const std::optional<std::string>& file_change_text) {
  // A missing "reason" gives an empty detail unless a command or file text replaces it.
  const std::string reason = json_member_text(&params, "reason").value_or("");
  agents::PermissionAsk ask;
  std::string detail = reason;
  if (method == kPermissionsApproval) {
    ask.title = Text(T_MORE_ACCESS);
    ask.options = {{"allow", "allow_once", Text(T_ALLOW_TURN)}, {"deny", "reject_once", Text(T_DONT_ALLOW)}};
  } else {
    if (method == kCommandApproval) {
      ask.title = Text(T_RUN_COMMAND);
      // The command text, with its shell wrapper removed, takes the place of the reason only when
      // "command" is present.
      if (auto command = json_member_text(&params, "command")) detail = shell_command_text(*command);
    } else {
      ask.title = Text(T_EDIT_FILES);
      // An empty recorded text falls back to the reason.
      if (file_change_text && !file_change_text->empty()) detail = *file_change_text;
    }
    ask.options = {{"accept", "allow_once", Text(T_APPROVE_YES)},
                   {"acceptForSession", "allow_always", Text(T_APPROVE_FOR_CHAT)},
                   {"decline", "reject_once", Text(T_APPROVE_NO)}};
  }
  ask.detail = util::take_chars(detail, kApprovalDetailLimit);
  return ask;
}

json::Value approval_result(std::string_view method, const std::optional<std::string>& choice,
                            const std::vector<std::string>& offered, const json::Value& permissions) {
  std::optional<std::string> chosen;
  // A choice is kept only if its id was among the offered ones.
  if (choice && std::find(offered.begin(), offered.end(), *choice) != offered.end()) chosen = choice;
  json::Value result = json::Value::object();
  if (method == kPermissionsApproval) {
    // Comparing an empty optional with "allow" is false, so no choice grants nothing.
    result["permissions"] = chosen == "allow" ? permissions : json::Value::object();
    result["scope"] = "turn";
  } else {
    result["decision"] = chosen.value_or("decline");
  }
  return result;
}

runtime::Task<void> codex_approval_request(std::weak_ptr<CodexSession> weak,
                                           runtime::Receiver<transport::Incoming> incoming) {
  // The reply tasks spawned by handle_approval run on this executor.
  const auto executor = runtime::unstranded(co_await boost::asio::this_coro::executor);
  for (;;) {
    auto message = co_await incoming.recv();
    // Locked again for each message, so a dropped session ends the loop at the next message.
    auto session = weak.lock();
    // An empty message means the app-server's output has ended.
    if (!message) {
      if (session) {
        release_codex_thread(session->registered_thread);
        std::lock_guard lock(session->turn_done_mutex);
        // Clearing the waiter lets a running send end at once.
        session->turn_done.reset();
      }
      co_return;
    }
    if (!session) co_return;
    if (auto* request = std::get_if<transport::IncomingRequest>(&*message)) {
      if (is_approval_method(request->method)) {
        // Returns without waiting for the phone, so later messages keep flowing.
        handle_approval(*session, *request, executor);
      } else {
        // Awaited here, so the next message is read only after the refusal is sent.
        co_await refuse_request(session->client, request->id);
      }
    } else {
      // Anything that is not a request is taken to be a notification.
      const auto& notification = std::get<transport::IncomingNotification>(*message);
      codex_handle_notification(*session, notification.method, notification.params);
    }
  }
}

}  // namespace tovix::codex
