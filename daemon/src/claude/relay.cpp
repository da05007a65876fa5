/*
 * Passes a phone message into a Claude chat held by the desktop app by running a one-shot claude
 * process whose only tool is SendMessage, and swapping that call's arguments through a take-once
 * PreToolUse hook. relay_message_to_desktop_chat finds the holding session on the blocking pool,
 * picks the permission mode and working folder, and writes the hook's answer into a private file.
 * It then builds the --settings text and starts the child with a placeholder user line.
 * read_relay_output feeds each stream-json line to parse_relay_output, which keeps the SendMessage
 * tool_use id and the delivery flag in RelayParseState and turns lines into steps. When reading
 * ends or times out, the child is killed and reaped, the pipes are closed and the answer folder is
 * removed.
 */
#include "claude/relay.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "agents/processes.h"
#include "claude/launch.h"
#include "claude/live_scan.h"
#include "claude/one_shot.h"
#include "claude/tail.h"
#include "claude/transcript.h"
#include "json/reader.h"
#include "runtime/mpsc.h"
#include "runtime/time.h"
#include "util/encoding.h"
#include "util/text.h"

namespace tovix::claude {

using i18n::Text;

namespace {

constexpr std::string_view kAnswerFile = "answer.json";
constexpr std::string_view kSendMessage = "SendMessage";

// Removes the answer folder when the run ends, whatever the outcome.
struct FolderRemover {
  // Emptied with std::exchange when the folder is removed early; an empty path makes the
  // destructor do nothing.
  std::filesystem::path folder;
  ~FolderRemover() {
    if (folder.empty()) return;
    std::error_code ignored;
    // The error is dropped: a destructor must not throw, and a folder that is already gone is
    // fine.
    std::filesystem::remove_all(folder, ignored);
  }
};

Text io_text(const platform::IoError& error) { return relay_failure_text(error.message); }

// The holding session's messaging entry for the chat, from a fresh live scan.
std::optional<Messaging> holding_session(const std::filesystem::path& config_dir, const std::string& chat_id) {
  // live_snapshot fills the process snapshot. A failed scan and a chat with no messaging entry
  // both give nullopt, which the caller reports as the chat no longer being open.
  agents::ProcessSnapshot processes;
  auto live = live_snapshot(processes, config_dir);
  if (!live) return std::nullopt;
  auto it = live->messaging.find(chat_id);
  if (it == live->messaging.end()) return std::nullopt;
  return it->second;
}

// The transcript's mode wins over the holder's when it has one. bypassPermissions passes through;
// plan becomes bypassPermissions only when the holder skips permissions; anything else, including
// no mode, gives default. For example, transcript "plan" with skip_permissions false gives
// "default".
std::string run_mode(const std::optional<std::string>& transcript_mode, const Messaging& holder) {
  const std::optional<std::string>& mode = transcript_mode ? transcript_mode : holder.permission_mode;
  if (mode == "bypassPermissions") return "bypassPermissions";
  if (mode == "plan" && holder.skip_permissions) return "bypassPermissions";
  return "default";
}

// Falls back to HOME, then "/", when the project path is empty, missing or not a folder; the error
// code keeps is_directory from throwing.
std::filesystem::path working_folder(const std::string& project_path) {
  std::error_code ec;
  if (!project_path.empty() && std::filesystem::is_directory(project_path, ec)) return project_path;
  const char* home = std::getenv("HOME");
  return home ? home : "/";
}

// The model only ever gets these placeholder arguments. The hook later replaces both the recipient
// and the text, so the phone's words are never part of the prompt.
std::string user_line() {
  json::Value arguments = json::Value::object();
  arguments["to"] = "uds:/nonexistent/tovix";
  arguments["message"] = "(the phone's message)";
  json::Value message = json::Value::object();
  message["role"] = "user";
  message["content"] = "SendMessage arguments: " + json::write(arguments);
  json::Value line = json::Value::object();
  line["type"] = "user";
  line["message"] = std::move(message);
  // The trailing newline ends the single stream-json input line.
  return json::write(line) + "\n";
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

RelayStep error_step(RelayError::Kind kind, std::string text = {}) {
  return RelayStep{RelayStep::Kind::error, {}, RelayError{kind, std::move(text)}};
}

// Looks for the tool_result block that answers the recorded SendMessage tool_use id; a line
// without one yields nothing. The result object is the line's tool_use_result, or else the block's
// text parsed as JSON, or else null. Success needs is_error to be absent or false and success to
// be true.
RelayStep tool_result_step(RelayParseState& state, const json::Value& line) {
  const json::Value* content = nullptr;
  if (const json::Value* message = object_member(line, "message")) content = array_member(*message, "content");
  if (content == nullptr) return {};
  const json::Value* block = nullptr;
  for (const auto& element : *content) {
    if (string_member(element, "type") == "tool_result" && string_member(element, "tool_use_id") == state.tool_use_id) {
      block = &element;
      break;
    }
  }
  if (block == nullptr) return {};
  const json::Value* inner = member(*block, "content");
  const std::string result_text = inner ? tool_result_text(*inner) : std::string();
  json::Value result = nullptr;
  if (const json::Value* given = object_member(line, "tool_use_result")) {
    result = *given;
  } else if (auto parsed = json::parse(result_text)) {
    result = std::move(*parsed);
  }
  if (!true_member(*block, "is_error") && true_member(result, "success")) {
    const std::string_view message = string_member(result, "message").value_or("");
    // The hook's answer carries the relay id. A success message that lacks it can't be tied to
    // this run's rewritten call, so it is reported as not_exact_words.
    if (message.find(state.relay_id) == std::string_view::npos) return error_step(RelayError::Kind::not_exact_words);
    auto msg_id = string_member(result, "msg_id");
    if (!msg_id) return error_step(RelayError::Kind::failed, result_text);
    // delivered stops later user lines from being parsed. It also makes informational and result
    // lines count.
    state.delivered = true;
    return RelayStep{RelayStep::Kind::accepted, std::string(*msg_id), {}};
  }
  if (auto message = string_member(result, "message")) return error_step(RelayError::Kind::failed, std::string(*message));
  return error_step(RelayError::Kind::failed, result_text);
}

}  // namespace

// Names the temporary folder and goes into the hook's summary, so each run can be told apart.
std::string new_relay_id() { return util::random_hex(12); }

std::expected<std::filesystem::path, platform::IoError> create_relay_answer_file(std::string_view id) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  // When no temporary folder can be found, /tmp is used.
  if (ec) base = "/tmp";
  // mkdtemp: a new folder of mode 0700 under a name nobody can have prepared.
  std::string pattern = (base / fmt::format("tovix-relay-{}-XXXXXX", id)).string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(platform::IoError::last());
  std::filesystem::path folder = pattern;
  const std::filesystem::path file = folder / kAnswerFile;
  // O_EXCL with O_NOFOLLOW makes open fail if anything, a symlink included, already sits at the
  // path. The file stays empty until the caller writes the answer.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    auto error = platform::IoError::last();
    // Removing the folder leaves nothing behind on failure; ec is reused here and its result
    // ignored.
    std::filesystem::remove_all(folder, ec);
    return std::unexpected(std::move(error));
  }
  ::close(fd);
  return folder;
}

// This is what the hook prints. permissionDecision allow lets the call through, and updatedInput
// replaces the model's placeholder arguments with three things: the holder's socket as recipient,
// kRelayPrefix followed by the phone's words, and a summary carrying the relay id.
json::Value pre_tool_use_answer(std::string_view socket_path, std::string_view text, std::string_view id) {
  json::Value input = json::Value::object();
  input["to"] = fmt::format("uds:{}", socket_path);
  input["message"] = std::string(kRelayPrefix) + std::string(text);
  input["summary"] = fmt::format("Message from the phone ({})", id);
  json::Value output = json::Value::object();
  output["hookEventName"] = "PreToolUse";
  output["permissionDecision"] = "allow";
  output["permissionDecisionReason"] = "Tovix passes the phone's message on";
  output["updatedInput"] = std::move(input);
  json::Value answer = json::Value::object();
  answer["hookSpecificOutput"] = std::move(output);
  return answer;
}

std::expected<std::string, Text> relay_take_once_command(const std::filesystem::path& answer_file) {
  const std::string& path = answer_file.native();
  // The path goes between single quotes of a shell command.
  if (!util::is_valid_utf8(path) || path.find('\'') != std::string::npos) {
    return std::unexpected(Text::from(std::string(kUnusableTempFolder)));
  }
  // The shell renames the file to ".taken" before printing it, so only the first hook run finds
  // it. A later run finds nothing, writes to stderr and exits 2, so a second SendMessage call is
  // refused. For example, after the first call answer.json is gone and answer.json.taken holds the
  // answer.
  std::string command = fmt::format(
      "f='{}'; mv \"$f\" \"$f.taken\" 2>/dev/null && cat \"$f.taken\" || {{ echo 'Tovix sends once' >&2; exit 2; }}",
      path);
  json::Value hook = json::Value::object();
  hook["type"] = "command";
  hook["command"] = std::move(command);
  json::Value matcher = json::Value::object();
  matcher["matcher"] = "SendMessage";
  matcher["hooks"] = json::Value::array({std::move(hook)});
  json::Value hooks = json::Value::object();
  hooks["PreToolUse"] = json::Value::array({std::move(matcher)});
  json::Value settings = json::Value::object();
  settings["hooks"] = std::move(hooks);
  // Gives settings whose only content is a PreToolUse hook matching SendMessage.
  return json::write(settings);
}

// A string comes back unchanged. For an array, the text members of the elements are joined with
// newlines and elements without text are skipped; any other value gives an empty string. For
// example, [{text:"a"},{type:"image"},{text:"b"}] gives "a\nb".
std::string tool_result_text(const json::Value& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return {};
  std::string joined;
  bool first = true;
  for (const auto& element : content) {
    auto text = string_member(element, "text");
    if (!text) continue;
    if (!first) joined += '\n';
    joined += *text;
    first = false;
  }
  return joined;
}

// Lines are expected in this order: init, then an assistant tool_use, then a user tool_result,
// then informational notes and the result. Lines without a type, and unknown types, yield nothing.
RelayStep parse_relay_output(RelayParseState& state, const json::Value& line) {
  const auto type = string_member(line, "type");
  if (!type) return {};
  const auto subtype = string_member(line, "subtype");
  // The init line lists the available tools. If SendMessage isn't among them, the run can't relay
  // at all.
  if (*type == "system" && subtype == "init") {
    if (const json::Value* tools = array_member(line, "tools")) {
      for (const auto& tool : *tools) {
        if (tool.is_string() && tool.get_ref<const std::string&>() == kSendMessage) return {};
      }
    }
    return error_step(RelayError::Kind::no_send_message_tool);
  }
  if (*type == "system" && subtype == "informational") {
    // Notes before delivery are ignored. After delivery, "held by the receiving session" means
    // held, and any refusal phrase means not_taken.
    if (!state.delivered) return {};
    const std::string_view content = string_member(line, "content").value_or("");
    if (content.find("held by the receiving session") != std::string_view::npos) return RelayStep{RelayStep::Kind::held, {}, {}};
    if (contains_any(content, {"not accepting", "declined", "dropped", "expired", "NOT delivered"})) {
      return error_step(RelayError::Kind::not_taken);
    }
    return {};
  }
  if (*type == "assistant") {
    // Only the first SendMessage tool_use is tracked; once an id is known, later assistant lines
    // are ignored.
    if (state.tool_use_id) return {};
    const json::Value* message = object_member(line, "message");
    const json::Value* content = message ? array_member(*message, "content") : nullptr;
    if (content == nullptr) return {};
    for (const auto& block : *content) {
      if (string_member(block, "type") == "tool_use" && string_member(block, "name") == kSendMessage) {
        if (auto id = string_member(block, "id")) state.tool_use_id = std::string(*id);
        break;
      }
    }
    return {};
  }
  if (*type == "user") {
    // User lines carry tool results. They matter only after the call is seen and before delivery.
    if (state.delivered || !state.tool_use_id) return {};
    return tool_result_step(state, line);
  }
  if (*type == "result") {
    // The result line ends the model's turn: finished if delivered, or else the call never
    // succeeded.
    if (state.delivered) return RelayStep{RelayStep::Kind::finished, {}, {}};
    return error_step(RelayError::Kind::send_message_not_called);
  }
  return {};
}

Text relay_failure_text(std::string_view error) {
  return Text(T_RELAY_FAILED, {{"error", Text::from(std::string(error))}});
}

Text relay_error_text(const RelayError& error) {
  switch (error.kind) {
    case RelayError::Kind::no_send_message_tool:
      return Text(T_RELAY_NO_SEND_TOOL);
    case RelayError::Kind::not_exact_words:
      return Text(T_RELAY_NOT_EXACT);
    case RelayError::Kind::not_taken:
      return Text(T_RELAY_NOT_TAKEN);
    case RelayError::Kind::failed:
      return relay_failure_text(error.text);
    case RelayError::Kind::send_message_not_called:
      break;
  }
  // send_message_not_called reaches this line through the break.
  return relay_failure_text("SendMessage wasn't called");
}

runtime::Task<std::expected<void, Text>> read_relay_output(transport::LineReader& lines, RelayParseState& state,
                                                           std::optional<std::string>& accepted_id,
                                                           agents::RelayNoteSender& notes,
                                                           std::chrono::steady_clock::duration quiet) {
  using Result = std::expected<void, Text>;
  // Captures notes by reference, so a sender reset by the caller is seen here.
  auto send = [&](agents::RelayNote note) {
    // A caller that stopped listening loses the note, nothing more.
    if (notes) (void)notes.try_send(std::move(note));
  };
  for (;;) {
    std::optional<std::string> line;
    // Until acceptance, a line is awaited with no limit of its own, so only the caller's overall
    // timeout applies. After acceptance, each line must arrive within quiet, and silence then
    // counts as success.
    if (!accepted_id) {
      line = co_await lines.next();
    } else {
      auto next = co_await runtime::with_timeout(lines.next(), quiet);
      if (!next) co_return Result{};
      line = std::move(*next);
    }
    // End of output means success only if a message was already accepted.
    if (!line) {
      if (accepted_id) co_return Result{};
      co_return std::unexpected(relay_error_text(RelayError{RelayError::Kind::send_message_not_called, {}}));
    }
    auto value = json::parse(*line);
    // Lines that aren't JSON are skipped.
    if (!value) continue;
    RelayStep step = parse_relay_output(state, *value);
    switch (step.kind) {
      case RelayStep::Kind::nothing:
      // finished doesn't stop the loop. Since delivered is set by then, the end of output or a
      // quiet timeout ends it as success.
      case RelayStep::Kind::finished:
        break;
      case RelayStep::Kind::accepted: {
        // Recorded before anyone can read the chat's copy: only the daemon's
        // own relays count as the user's words. The record's file is
        // rewritten whole: on the blocking pool.
        auto record = [id = step.message_id] { record_relayed_message(id); };
        // Recording rewrites a file, so it runs on the blocking pool. It is awaited before the
        // note goes out, so the id is known before anyone acts on the acceptance.
        co_await runtime::run_blocking(std::move(record));
        send(agents::RelayNote{agents::RelayNote::Kind::accepted, step.message_id});
        // accepted_id belongs to the caller, so the acceptance stays visible even if the overall
        // timeout cancels this task.
        accepted_id = std::move(step.message_id);
        break;
      }
      case RelayStep::Kind::held:
        // held ends reading at once. delivered and accepted_id are set together, so the id is
        // normally present here.
        send(agents::RelayNote{agents::RelayNote::Kind::held, accepted_id.value_or("")});
        co_return Result{};
      case RelayStep::Kind::error:
        co_return std::unexpected(relay_error_text(step.error));
    }
  }
}

runtime::Task<std::expected<void, Text>> relay_message_to_desktop_chat(ClaudeEngine engine, model::ChatSummary chat,
                                                                     std::string text, agents::RelayNoteSender notes,
                                                                     RelayLimits limits) {
  using Result = std::expected<void, Text>;
  // The live scan reads the process table and files, so it runs on the blocking pool.
  auto find_holder = [config = engine.config_dir, id = chat.id] { return holding_session(config, id); };
  auto holder = co_await runtime::run_blocking(std::move(find_holder));
  if (!holder) co_return std::unexpected(Text(T_CHAT_NOT_OPEN_ANYMORE));

  auto program = claude_engine_program(engine);
  if (!program) co_return std::unexpected(Text(T_CLAUDE_NOT_INSTALLED));

  // A chat without a store path has no transcript mode, so the holder's mode decides.
  auto read_mode = [path = chat.store_path]() -> std::optional<std::string> {
    if (path.empty()) return std::nullopt;
    return read_transcript_permission_mode(path);
  };
  const auto transcript_mode = co_await runtime::run_blocking(std::move(read_mode));
  const std::string mode = run_mode(transcript_mode, *holder);
  const std::filesystem::path folder = working_folder(chat.project_path);

  // The holder's socket must still exist on disk; if it doesn't, the entry is stale and the chat
  // counts as closed.
  struct stat socket_stat {};
  if (::stat(holder->socket_path.c_str(), &socket_stat) != 0) co_return std::unexpected(Text(T_CHAT_NOT_OPEN_ANYMORE));

  const std::string relay_id = new_relay_id();
  auto created = create_relay_answer_file(relay_id);
  if (!created) co_return std::unexpected(io_text(created.error()));
  // From here on, every co_return removes the answer folder.
  FolderRemover remover{*created};
  const std::filesystem::path answer_file = *created / kAnswerFile;
  {
    const std::string answer = json::write(pre_tool_use_answer(holder->socket_path, text, relay_id));
    // Reopened without O_CREAT, so only the file made above can be written; O_NOFOLLOW still
    // refuses a symlink.
    const int fd = ::open(answer_file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) co_return std::unexpected(io_text(platform::IoError::last()));
    auto written = platform::write_all(fd, answer);
    ::close(fd);
    if (!written) co_return std::unexpected(io_text(written.error()));
  }
  auto settings = relay_take_once_command(answer_file);
  if (!settings) co_return std::unexpected(settings.error());

  platform::Command command = claude_command(engine, program->path);
  // The child gets only the SendMessage tool and no other setting sources, MCP servers or saved
  // session. It does get the take-once hook settings and the relay system prompt.
  command.args({"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose", "--model",
                "haiku", "--tools", "SendMessage", "--permission-mode", mode, "--name", "Tovix",
                "--setting-sources", "", "--strict-mcp-config", "--no-session-persistence", "--settings", *settings,
                "--system-prompt", kRelaySystemPrompt});
  command.cwd(folder);
  command.env("CLAUDE_CODE_ENTRYPOINT", "tovix");
  std::string request = user_line();
  auto started = co_await start_one_shot(std::move(command), std::move(request));
  if (!started) co_return std::unexpected(relay_failure_text(started.error().message));
  OneShotRun& run = *started;
  transport::LineReader lines(run.out);
  // Starts with no tool_use id and nothing delivered; relay_id is what tool results are checked
  // against.
  RelayParseState state{relay_id, std::nullopt, false};
  std::optional<std::string> accepted_id;
  auto read = read_relay_output(lines, state, accepted_id, notes, limits.quiet);
  // The overall limit covers all of the reading, however many quiet waits happen inside it.
  auto outcome = co_await runtime::with_timeout(std::move(read), limits.overall);
  // The child is killed and reaped before its pipes close and its answer folder goes.
  co_await transport::kill_and_reap(run.child);
  boost::system::error_code ignored;
  run.out.close(ignored);
  {
    // Removes the answer folder now, as this block ends, and leaves remover empty so its
    // destructor does nothing.
    FolderRemover removed{std::exchange(remover.folder, {})};
  }
  run.in.close(ignored);
  // Dropping the sender tells a listener that no more notes will come.
  notes.reset();

  // An overall timeout after acceptance still counts as passed on; only a run that was never
  // accepted is too slow.
  if (!outcome) {
    if (accepted_id) co_return Result{};
    co_return std::unexpected(Text(T_RELAY_TOO_SLOW));
  }
  co_return std::move(*outcome);
}

}  // namespace tovix::claude
