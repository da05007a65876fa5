/*
 * Starts and drives `codex app-server` children over JSON-RPC. codex_app_server_command builds the
 * child and codex_initialize runs the handshake on it. start_codex_app_server uses both to ask a
 * list of questions and stop again, and codex_request is its one-question form. open_codex_session
 * instead keeps its child: it spawns it in the chat's folder, starts the approval handler, opens,
 * resumes or forks the thread, and fills the session's applied settings. Every failure after the
 * spawn goes through fail_opening.
 */
#include "codex/app_server.h"

#include <cstdlib>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "agents/helpers.h"
#include "agents/processes.h"
#include "codex/approvals.h"
#include "codex/forks.h"
#include "codex/install.h"
#include "codex/policies.h"
#include "codex/records.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "runtime/task.h"
#include "util/text.h"

namespace tovix::codex {
namespace {

namespace asio = boost::asio;
using i18n::Text;

// The session's end when the opening can't finish: the child goes, and the
// thread with it.
runtime::Task<Text> fail_opening(CodexSessionHandle session, Text error) {
  // Shuts the child down first, within the session's close grace, then releases the thread the
  // session registered, and hands back the error for the caller to return.
  co_await transport::jsonrpc_shutdown(session->client, session->limits.close_grace);
  release_codex_thread(session->registered_thread);
  co_return error;
}

std::optional<std::string> text_of(const json::Value& object, std::string_view key) {
  return json_member_text(&object, key);
}

}  // namespace

Text codex_fork_notice(const std::string& name) { return Text(T_FORK_NOT_NOTED, {{"name", Text::from(name)}}); }

platform::Command codex_app_server_command(const std::filesystem::path& program, const std::filesystem::path& folder) {
  platform::Command command(program.string());
  command.arg("app-server").cwd(folder).new_process_group();
  agents::remove_child_env(command);
  return command;
}

runtime::Task<std::expected<void, std::string>> codex_initialize(std::shared_ptr<transport::JsonRpcClient> client,
                                                                bool experimental_api) {
  json::Value info = json::Value::object();
  info["name"] = "tovix";
  info["title"] = "Tovix";
  info["version"] = "0.1.0";
  json::Value params = json::Value::object();
  params["clientInfo"] = std::move(info);
  if (experimental_api) params["capabilities"] = json::Value{{"experimentalApi", true}};
  auto answer = co_await transport::jsonrpc_call(client, "initialize", std::move(params));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // "initialized" goes out as a plain write rather than a call, so no answer is awaited; its write
  // error is the result.
  json::Value initialized = json::Value::object();
  initialized["jsonrpc"] = "2.0";
  initialized["method"] = "initialized";
  co_return co_await transport::jsonrpc_send(std::move(client), std::move(initialized));
}

runtime::Task<std::expected<std::vector<AppServerAnswer>, std::string>> start_codex_app_server(
    std::filesystem::path program, std::string label, std::vector<AppServerRequest> requests) {
  const char* home = std::getenv("HOME");
  // A one-shot child has no chat folder, so it runs in $HOME, or in / when HOME is unset.
  auto command = codex_app_server_command(program, home != nullptr ? std::filesystem::path(home) : "/");
  const auto executor = runtime::unstranded(co_await asio::this_coro::executor);
  auto spawned = transport::jsonrpc_spawn(executor, std::move(command), std::move(label), false);
  if (!spawned) co_return std::unexpected(std::move(spawned.error()));
  auto client = spawned->client;
  auto ready = co_await codex_initialize(client, false);
  // A failed handshake still stops the child before the error is returned.
  if (!ready) {
    co_await transport::jsonrpc_shutdown(client, kOneShotGrace);
    co_return std::unexpected(std::move(ready.error()));
  }
  std::vector<AppServerAnswer> answers;
  // Requests go one at a time, and each answer, success or failure, is kept in order, so
  // answers[i] belongs to requests[i].
  for (auto& request : requests) {
    answers.push_back(co_await transport::jsonrpc_call(client, std::move(request.method), std::move(request.params)));
  }
  co_await transport::jsonrpc_shutdown(client, kOneShotGrace);
  co_return answers;
}

runtime::Task<AppServerAnswer> codex_request(std::filesystem::path program, std::string label, std::string method,
                                             json::Value params) {
  std::vector<AppServerRequest> requests;
  requests.push_back(AppServerRequest{std::move(method), std::move(params)});
  auto answers = co_await start_codex_app_server(std::move(program), std::move(label), std::move(requests));
  if (!answers) co_return std::unexpected(std::move(answers.error()));
  if (answers->empty()) co_return std::unexpected(std::string("no answer"));
  // With a single request, the last answer is its own.
  co_return std::move(answers->back());
}

AppServerRequest codex_thread_request(const agents::StartMode& mode, const std::string& folder) {
  json::Value params = json::Value::object();
  params["cwd"] = folder;
  // A resume sends only cwd, threadId and excludeTurns, with no "ephemeral" key; forks and new
  // threads set "ephemeral" to false.
  if (const auto* resume = std::get_if<agents::StartResume>(&mode)) {
    params["threadId"] = resume->chat.id;
    params["excludeTurns"] = true;
    return {"thread/resume", std::move(params)};
  }
  params["ephemeral"] = false;
  if (const auto* fork = std::get_if<agents::StartFork>(&mode)) {
    params["threadId"] = fork->source.id;
    params["excludeTurns"] = true;
    if (fork->point) params["beforeTurnId"] = fork->point->uuid;
    return {"thread/fork", std::move(params)};
  }
  return {"thread/start", std::move(params)};
}

runtime::Task<std::expected<CodexSessionHandle, Text>> open_codex_session(agents::StartMode mode,
                                                                        std::filesystem::path folder,
                                                                        CodexLimits limits) {
  auto program = find_codex_binary();
  if (!program) co_return std::unexpected(Text(T_CODEX_NOT_INSTALLED));
  const std::string folder_text = folder.string();
  // A folder name that isn't valid UTF-8 is refused before anything is spawned, since the folder
  // goes into JSON as text.
  if (!util::is_valid_utf8(folder_text)) co_return std::unexpected(Text(T_FOLDER_NOT_UTF8));
  std::string version;
  try {
    // The probe runs on the blocking pool. A missing version or a thrown error leaves it empty, so
    // the session label is just "codex ".
    auto probe = [program = *program] { return probe_codex_version(program); };
    version = (co_await runtime::run_blocking(std::move(probe))).value_or("");
  } catch (const std::exception&) {
    // The version only labels the session.
  }

  const auto executor = runtime::unstranded(co_await asio::this_coro::executor);
  auto spawned = transport::jsonrpc_spawn(executor, codex_app_server_command(*program, folder),
                                          "codex " + agents::mode_label(mode), false);
  if (!spawned) co_return std::unexpected(Text::from(std::move(spawned.error())));
  auto session = std::make_shared<CodexSession>(spawned->client, "codex " + version, limits);
  // The approval handler is spawned on the incoming stream right away, before the handshake, so
  // requests from the child are read from the start.
  runtime::spawn(executor, codex_approval_request(session, std::move(spawned->incoming)));

  const auto* resume = std::get_if<agents::StartResume>(&mode);
  const auto* fork = std::get_if<agents::StartFork>(&mode);
  // A resumed chat's thread id is known up front; new and forked threads get theirs from the
  // answer below.
  if (resume) session->set_thread(resume->chat.id);

  // The experimental API is asked for only when forking at a turn, the one request that sends
  // "beforeTurnId".
  auto ready = co_await codex_initialize(session->client, fork != nullptr && fork->point.has_value());
  if (!ready) co_return std::unexpected(co_await fail_opening(session, Text::from(std::move(ready.error()))));

  auto request = codex_thread_request(mode, folder_text);
  // The forks file is read before the fork request, so an unreadable list stops the opening before
  // Codex makes a fork that couldn't be noted.
  if (fork) {
    auto forks = co_await runtime::run_blocking(read_codex_forks);
    if (!forks) {
      log::out("{}[codex] not forking: {}\n", log::log_timestamp(), log::log_safe(forks.error(), log::kLogLongTextLimit));
      co_return std::unexpected(co_await fail_opening(session, Text(T_FORKS_UNREADABLE)));
    }
  }
  auto answer = co_await transport::jsonrpc_request(session->client, request.method, std::move(request.params),
                                                    limits.thread_request);
  if (!answer) co_return std::unexpected(co_await fail_opening(session, Text::from(std::move(answer.error()))));

  auto thread_id = json_member_text(json_member(&*answer, "thread"), "id");
  // A resume whose answer lacks the thread id keeps the chat's own id; a new or forked thread
  // without one fails.
  if (!thread_id && resume) thread_id = resume->chat.id;
  if (!thread_id) co_return std::unexpected(co_await fail_opening(session, Text(T_NO_THREAD_ID)));
  session->set_thread(*thread_id);

  if (fork) {
    // Example: a source titled "Plan" gives "Plan (fork)". A failed rename is only logged. Failing
    // to note the fork as the phone's fails the opening with a notice naming it, and the child is
    // stopped.
    const std::string name = fork->source.title + " (fork)";
    json::Value params = json::Value::object();
    params["name"] = name;
    params["threadId"] = *thread_id;
    auto named = co_await transport::jsonrpc_call(session->client, "thread/name/set", std::move(params));
    if (!named) {
      log::out("{}[codex] couldn't name fork {}: {}\n", log::log_timestamp(), log::log_safe(*thread_id),
               log::log_safe(named.error(), log::kLogLongTextLimit));
    }
    auto add = [id = *thread_id] { return add_codex_fork(id); };
    auto noted = co_await runtime::run_blocking(std::move(add));
    if (!noted) {
      log::out("{}[codex] couldn't note fork {} as the phone's: {}\n", log::log_timestamp(),
               log::log_safe(*thread_id), log::log_safe(noted.error(), log::kLogLongTextLimit));
      co_return std::unexpected(co_await fail_opening(session, codex_fork_notice(name)));
    }
  }

  {
    // applied is written under its mutex. Missing policy fields reach codex_mode_of_policies as
    // null, and a missing model or effort stays empty.
    std::lock_guard lock(session->applied_mutex);
    session->applied.model = text_of(*answer, "model");
    session->applied.effort = text_of(*answer, "reasoningEffort");
    const json::Value* approval = json_member(&*answer, "approvalPolicy");
    const json::Value* sandbox = json_member(&*answer, "sandbox");
    session->applied.mode = codex_mode_of_policies(approval != nullptr ? *approval : json::Value(nullptr),
                                                   sandbox != nullptr ? *sandbox : json::Value(nullptr));
  }
  co_return session;
}

}  // namespace tovix::codex
