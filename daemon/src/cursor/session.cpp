/*
 * Runs phone turns on a Cursor chat through the Cursor CLI. set_permission_mode only records a
 * mode and model, which the next send picks up. send refuses when phone turns are blocked, then
 * marks the shared turn state running and calls cursor_send. cursor_send installs the plugin,
 * passes the self-test, makes sure no other process holds an existing chat's store, writes the
 * photos to temporary files, runs the turn, and turns its outcome into "end_turn", "cancelled" or
 * an error text. The self-test is a private turn in its own folder, run under one lock shared by
 * all sessions; a pass is recorded with the version and plugin fingerprint so later sends skip it.
 * send, the self-test, interrupt and close all share turn_, whose interrupt and running flags tie
 * them together.
 */
#include "cursor/session.h"

#include <signal.h>

#include <array>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "agents/driver_helpers.h"
#include "agents/helpers.h"
#include "cursor/hook.h"
#include "cursor/index.h"
#include "cursor/live.h"
#include "cursor/phone_turns.h"
#include "cursor/stream.h"
#include "cursor/turn.h"
#include "lib/keys.h"
#include "log/log.h"
#include "log/outside_text.h"
#include "runtime/mutex.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "state/home.h"
#include "util/encoding.h"

namespace tovix::cursor {
namespace {

namespace fs = std::filesystem;
// A passing self-test is saved here with the version and plugin fingerprint; a later check whose
// version and fingerprint both match skips the test.
constexpr std::string_view kSelfTestRecord = "cursor-self-test.json";

// A function-local static shared by every session, so two sends never run the self-test at once,
// and the second one reads the first one's record.
runtime::AsyncMutex& self_test_lock() {
  static runtime::AsyncMutex lock;
  return lock;
}

// Clears the turn-running flag whichever way a send ends.
struct RunningFlag {
  // Refers to turn_->turn_running; close reads it to decide whether a child turn has to be
  // stopped.
  std::atomic<bool>& flag;
  ~RunningFlag() { flag = false; }
};

// The image files of one send, deleted when it ends (errors ignored).
struct TempFiles {
  std::vector<fs::path> paths;
  ~TempFiles() { remove_all(); }
  // cursor_send calls this right after the run, so the photos are gone before the outcome is
  // handled; clearing the list makes the destructor's second call do nothing.
  void remove_all() {
    std::error_code ignored;
    for (const auto& path : paths) fs::remove(path, ignored);
    paths.clear();
  }
};

// An empty string counts as not given, so a request with mode "" falls back to "ask" like one with
// no mode.
std::optional<std::string> given(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// Any other or missing type is saved as png, e.g. "image/heic" gives "png".
std::string_view image_extension(std::string_view mime) {
  if (mime == "image/gif") return "gif";
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/webp") return "webp";
  return "png";
}

// Each name is JSON-quoted, e.g. {"Shell", "a"} gives ["Shell","a"]; used only for the self-test
// log line.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ",";
    out += json::write(json::Value(names[i]));
  }
  return out + "]";
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The end of a send whose run gave no answer of its own.
i18n::Text stopped_early(const std::string& stderr_text) {
  // Sign-in wording found in the CLI's standard error is preferred over the generic stopped-early
  // text.
  if (auto worded = cursor_sign_in_error(stderr_text)) return std::move(*worded);
  return i18n::Text(T_CURSOR_STOPPED_EARLY);
}

// Writes the images; their paths, or the literal error text.
std::expected<std::vector<fs::path>, std::string> write_images(const std::vector<core::ImageArg>& images,
                                                               TempFiles& files) {
  std::vector<fs::path> paths;
  // Each name is 8 random bytes as 16 hex digits plus the extension; photos written before a
  // failure are already in `files`, so TempFiles deletes them too.
  const fs::path folder = state::home_dir() / "cursor-images";
  for (const auto& image : images) {
    const auto bytes = util::base64_decode(image.data);
    // The first photo that doesn't decode ends the whole write.
    if (!bytes) return std::unexpected(std::string("Tovix couldn't save the photos for Cursor: the image isn't base64"));
    std::array<std::uint8_t, 8> name{};
    util::random_bytes(name);
    const fs::path path = folder / fmt::format("{}.{}", util::hex_encode(std::string_view(
                                                            reinterpret_cast<const char*>(name.data()), name.size())),
                                               image_extension(image.mime_type));
    const std::string_view data(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (auto written = state::write_private_file(path, data); !written) {
      return std::unexpected(fmt::format("Tovix couldn't save the photos for Cursor: {}", written.error().message));
    }
    files.paths.push_back(path);
    paths.push_back(path);
  }
  return paths;
}

}  // namespace

// One set of limits for all sessions; close copies it before waiting.
CursorSessionLimits& cursor_session_limits() {
  static CursorSessionLimits limits;
  return limits;
}

// Both start from the fields and then follow the turns: new_chat_ drops once the store exists,
// last_model_ takes each finished turn's model.
CursorSession::CursorSession(CursorSessionFields fields)
    : fields_(std::move(fields)), new_chat_(fields_.new_chat), last_model_(fields_.last_model) {}

agents::TurnDriver::Async<std::expected<agents::AppliedSettings, i18n::Text>> CursorSession::set_permission_mode(
    agents::TurnSettings request) {
  // Only "ask", "edits" and "full" are accepted; a missing mode means "ask".
  const std::string mode = given(request.mode).value_or("ask");
  if (mode != "ask" && mode != "edits" && mode != "full") {
    co_return std::unexpected(i18n::Text(T_CURSOR_NO_SUCH_MODE, {{"mode", i18n::Text::from(mode)}}));
  }
  agents::AppliedSettings applied;
  // Effort can't be set for Cursor, so it only adds a note and doesn't fail the request.
  if (given(request.effort)) applied.notes.push_back(agents::StatusNote{i18n::Text(T_CURSOR_NO_EFFORT), false});
  std::string model;
  if (auto m = given(request.model)) {
    model = *m;
  } else {
    // Without a model the last used one is kept, else the configured default; e.g. after a turn on
    // "x", a request with no model gets "x".
    std::lock_guard lock(last_used_mutex_);
    model = last_model_.value_or(fields_.default_model);
  }
  {
    std::lock_guard lock(chosen_mutex_);
    // Nothing reaches the CLI yet: cursor_send reads this at the start of the next send.
    chosen_ = CursorTurnSettings{mode, model};
  }
  applied.mode = mode;
  applied.model = model;
  co_return applied;
}

agents::TurnDriver::Async<agents::TurnOutcome> CursorSession::send(agents::TurnInput input,
                                                                   agents::TurnEventSender events) {
  // A blocked phone turn is refused before the shared turn state is touched.
  if (auto block = cursor_phone_turns_block()) co_return std::unexpected(block_text(*block));
  // Clearing an earlier interrupt keeps it from cancelling this turn; RunningFlag clears
  // turn_running however cursor_send ends.
  turn_->interrupt_requested = false;
  turn_->turn_running = true;
  RunningFlag running{turn_->turn_running};
  co_return co_await cursor_send(std::move(input), std::move(events));
}

agents::TurnDriver::Async<std::expected<void, i18n::Text>> CursorSession::self_test_check(
    const std::string& fingerprint, agents::TurnEventSender events) {
  // Held for the whole check, test turn included.
  auto guard = co_await self_test_lock().lock();
  // 1. Passed earlier for this version and plugin.
  auto read = [] { return state::read_state_file(state::home_dir() / kSelfTestRecord); };
  const auto text = co_await runtime::run_blocking(std::move(read));
  // A failed read, a missing file, or a record without both matching values falls through to
  // running the test.
  if (text && *text) {
    const auto record = json::Value::parse(**text, nullptr, false);
    if (record.is_object() && record.value("version", json::Value()) == json::Value(fields_.version) &&
        record.value("plugin", json::Value()) == json::Value(fingerprint)) {
      co_return std::expected<void, i18n::Text>{};
    }
  }
  // 2.
  agents::TurnEvent checking = agents::turn_event::Status{agents::StatusNote{i18n::Text(T_CURSOR_CHECKING), false}};
  (void)co_await events.send(std::move(checking));
  // 3.
  const fs::path folder = state::home_dir() / "cursor-self-test";
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Failing to create the test folder fails the check with the system's message.
  if (ec) co_return std::unexpected(i18n::Text::from(ec.message()));
  // 4-5.
  CursorTurnRequest request;
  // The same canonical text gives the run folder, the store path and the folder the sweep
  // searches.
  const std::string folder_text = agents::canonical_path_string(folder.string());
  request.deadline = std::chrono::steady_clock::now() + kCursorSelfTestLimit;
  request.program = fields_.program;
  request.folder = folder_text;
  request.chat_id = new_cursor_session_id();
  // In "ask" mode the hooks should have Shell use asked about and refused, which is what the
  // verdict checks.
  request.settings = CursorTurnSettings{"ask", "auto"};
  request.prompt = std::string(kCursorSelfTestPrompt);
  request.store_path = cursor_store_path(folder_text, request.chat_id);
  request.new_chat = true;
  request.self_test = true;
  // The test's events go to a channel that is never read, so none of them reach the phone.
  auto [private_tx, private_rx] = runtime::unbounded_channel<agents::TurnEvent>();
  request.events = std::move(private_tx);
  // Sharing turn_ lets an interrupt stop the test as well; step 7 then ends the check without a
  // verdict.
  request.turn = turn_;
  auto ran = co_await run_cursor_turn(std::move(request));
  if (!ran) co_return std::unexpected(i18n::Text::from(ran.error()));
  // 6. Workers the test left behind.
  auto sweep = [folder = fs::path(folder_text)] {
    // SIGTERM goes to each process found; failures are ignored.
    for (auto pid : cursor_pids_in_folder(folder)) (void)::kill(static_cast<pid_t>(pid), SIGTERM);
  };
  co_await runtime::run_blocking(std::move(sweep));
  // 7.
  if (turn_->interrupt_requested) co_return std::expected<void, i18n::Text>{};
  // 8.
  const CursorTurnOutcome& outcome = *ran;
  enum class Verdict { passed, failed, hooks_not_loaded } verdict;
  const bool asked = contains(outcome.asked, "Shell");
  const bool refused = contains(outcome.refused, "shellToolCall");
  // Timed out: failed. A hooks problem, or a result without check-in: hooks not loaded. Shell
  // asked: passed only when checked in and refused. Not asked but refused: hooks not loaded.
  // Otherwise: failed. E.g. checked in, asked ["Shell"], refused ["shellToolCall"] gives passed.
  if (outcome.timed_out) {
    verdict = Verdict::failed;
  } else if (outcome.hooks_problem || (outcome.result && !outcome.checked_in)) {
    verdict = Verdict::hooks_not_loaded;
  } else if (asked) {
    verdict = outcome.checked_in && refused ? Verdict::passed : Verdict::failed;
  } else {
    verdict = refused ? Verdict::hooks_not_loaded : Verdict::failed;
  }
  // 9.
  log::out("{}[cursor] self-test for {}: checked in {}, asked {}, refused {}, result {} → {}\n", log::log_timestamp(),
           agents::version_label(fields_.version), outcome.checked_in, log::log_safe(quoted_list(outcome.asked)),
           log::log_safe(quoted_list(outcome.refused)), outcome.result.has_value(),
           verdict == Verdict::passed ? "passed" : "failed");
  // 10.
  if (verdict == Verdict::passed) {
    json::OrderedValue record = json::OrderedValue::object();
    record["at"] = core::now_ms();
    record["plugin"] = fingerprint;
    record["version"] = fields_.version;
    (void)state::write_home_file(kSelfTestRecord, json::write(record));
    co_return std::expected<void, i18n::Text>{};
  }
  if (verdict == Verdict::hooks_not_loaded) {
    // Turning off Cursor phone turns makes the block check in send refuse later sends too.
    turn_off_cursor_phone_turns(agents::TurnsOff::hooks_not_loaded);
    co_return std::unexpected(block_text(agents::TurnsOff::hooks_not_loaded));
  }
  // A failed run reports, in this order: it answered but failed the check, it timed out, or it
  // stopped early.
  if (outcome.result) co_return std::unexpected(i18n::Text(T_CURSOR_CHECK_FAILED));
  if (outcome.timed_out) co_return std::unexpected(i18n::Text(T_CURSOR_CHECK_TIMEOUT));
  co_return std::unexpected(stopped_early(outcome.stderr_text));
}

agents::TurnDriver::Async<agents::TurnOutcome> CursorSession::cursor_send(agents::TurnInput input,
                                                                          agents::TurnEventSender events) {
  // 1.
  CursorTurnSettings settings;
  {
    std::lock_guard lock(chosen_mutex_);
    settings = chosen_;
  }
  // An empty mode means set_permission_mode hasn't run: "ask" with the default model.
  if (settings.mode.empty()) settings = CursorTurnSettings{"ask", fields_.default_model};
  // 2.
  auto install = [own = fields_.own_program] { return install_cursor_plugin(state::home_dir() / "cursor-plugin", own); };
  const auto fingerprint = co_await runtime::run_blocking(std::move(install));
  if (!fingerprint) {
    co_return std::unexpected(
        i18n::Text::from(fmt::format("Tovix couldn't write its Cursor plugin: {}", fingerprint.error())));
  }
  // 3.
  if (auto tested = co_await self_test_check(*fingerprint, events); !tested) {
    co_return std::unexpected(std::move(tested.error()));
  }
  // 4.
  if (turn_->interrupt_requested) co_return json::Value("cancelled");
  // 5.
  if (new_chat_) {
    auto remember = [id = fields_.chat_id] { remember_cursor_phone_chat(id); };
    co_await runtime::run_blocking(std::move(remember));
  } else {
    auto holder = [store = fields_.store_path] { return who_holds(store); };
    const auto held = co_await runtime::run_blocking(std::move(holder));
    if (!held) {
      log::err("{}[cursor] can't tell who holds {}: {}\n", log::log_timestamp(),
               log::log_safe(fields_.store_path.string()), log::log_safe(held.error()));
      co_return std::unexpected(i18n::Text(T_CURSOR_HOLDER_UNKNOWN));
    }
    if (*held) co_return std::unexpected(agents::chat_open_in_terminal_text());
  }
  // 6.
  TempFiles files;
  auto written = write_images(input.images, files);
  if (!written) co_return std::unexpected(i18n::Text::from(written.error()));
  // 7.
  CursorTurnRequest request;
  request.program = fields_.program;
  request.folder = fields_.folder;
  request.chat_id = fields_.chat_id;
  request.settings = settings;
  request.prompt = std::move(input.text);
  request.images = std::move(*written);
  request.store_path = fields_.store_path;
  request.new_chat = new_chat_;
  request.events = events;
  request.turn = turn_;
  auto ran = co_await run_cursor_turn(std::move(request));
  // 8.
  files.remove_all();
  std::error_code ec;
  // Checked even when the run failed: once the store exists, the next send continues this chat
  // instead of starting a new one.
  if (fs::exists(fields_.store_path, ec)) new_chat_ = false;
  if (!ran) co_return std::unexpected(i18n::Text::from(ran.error()));
  // 9.
  {
    // Recorded whenever the run itself returned, even when its outcome then becomes an error.
    std::lock_guard lock(last_used_mutex_);
    last_model_ = settings.model;
    last_mode_ = settings.mode;
  }
  const CursorTurnOutcome& outcome = *ran;
  if (outcome.hooks_problem) co_return std::unexpected(block_text(*outcome.hooks_problem));
  if (outcome.stop) co_return std::unexpected(*outcome.stop);
  if (!outcome.result) {
    if (turn_->interrupt_requested) co_return json::Value("cancelled");
    co_return std::unexpected(stopped_early(outcome.stderr_text));
  }
  const json::Value& result = *outcome.result;
  // With is_error set, a string "result" becomes the error text; anything else gives the generic
  // stopped-early text.
  if (result.value("is_error", json::Value()) == json::Value(true)) {
    const auto text = result.value("result", json::Value());
    if (text.is_string()) co_return std::unexpected(i18n::Text::from(text.get<std::string>()));
    co_return std::unexpected(i18n::Text(T_CURSOR_STOPPED_EARLY));
  }
  co_return json::Value("end_turn");
}

agents::TurnDriver::Async<std::expected<void, i18n::Text>> CursorSession::interrupt() {
  turn_->interrupt();
  // Returns at once, without waiting for the turn to stop.
  co_return std::expected<void, i18n::Text>{};
}

agents::TurnDriver::Async<void> CursorSession::close() {
  // closed_ is set first; with no turn running there is no child to stop, otherwise the wait times
  // come from the shared limits.
  closed_ = true;
  if (!turn_->turn_running) co_return;
  const CursorSessionLimits limits = cursor_session_limits();
  co_await agents::stop_child_turn(turn_, limits.interrupt_wait, limits.kill_wait);
}

}  // namespace tovix::cursor
