/*
 * Runs `tovix client`: it gets a phone-style client for the running daemon, sends one command and
 * prints what comes back. The client's identity is reused from the home folder's test-client file,
 * or made and paired anew through the control API's `/pair` when the file is missing or its device
 * is no longer listed. Streaming commands go through PrintingListener, which prints each line and
 * records the first failure, while Completion wakes the waiting thread when the stream closes or
 * lets it give up after `secs`. Other commands make one call: the answer goes to standard output
 * and the timing to standard error.
 */
#include "cli/client_command.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/core.h>

#include "cli/control_client.h"
#include "cli/entry.h"
#include "json/reader.h"
#include "json/value.h"
#include "lib/keys.h"
#include "lib/pairing.h"
#include "log/log.h"
#include "p2p/dispatch.h"
#include "state/devices.h"
#include "state/home.h"

namespace tovix::cli {

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds since `start`, truncated toward zero.
uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Lets the waiting thread know the stream has ended; it may have stopped waiting.
struct Completion {
  std::mutex mutex;
  std::condition_variable cv;
  // Set once and never cleared; the wait predicate checks it, so a send that comes before the wait
  // is not lost.
  bool done = false;

  void send() {
    std::lock_guard lk(mutex);
    done = true;
    cv.notify_all();
  }
  // True when the end came; without a limit, waits for it.
  bool wait(std::optional<uint64_t> secs) {
    std::unique_lock lk(mutex);
    if (!secs) {
      cv.wait(lk, [&] { return done; });
      return true;
    }
    // Returns false only when the time runs out and the end has still not come; with 0 seconds it
    // returns at once.
    return cv.wait_for(lk, std::chrono::seconds(*secs), [&] { return done; });
  }
};

// Line and close callbacks can run on the client's side while the main thread reads `failure()`,
// so the failure sits behind a mutex and the first-line flag is atomic.
class PrintingListener : public client::StreamListener {
 public:
  PrintingListener(std::shared_ptr<Completion> done, Clock::time_point start)
      : done_(std::move(done)), start_(start) {}

  void on_line(std::string line) override {
    // A refused stream answers one refusal line; later lines are the chat's own.
    if (!first_line_seen_.exchange(true)) {
      if (auto code = error_answer_code(line)) set_failure(fmt::format("the Mac refused the request ({})", *code));
    }
    log::write_out(log::log_timestamp() + stream_line_text(elapsed_ms(start_), line));
  }
  void on_closed(std::optional<std::string> error) override {
    if (error) {
      log::write_out(fmt::format("{}stream failed: {}\n", log::log_timestamp(), *error));
      // A refusal recorded earlier stays the reported failure, because set_failure keeps the first
      // text.
      set_failure("the stream failed");
    }
    // Sent on every close, failed or not, so a wait without a limit always ends.
    done_->send();
  }
  std::optional<std::string> failure() {
    std::lock_guard lock(mutex_);
    return failure_;
  }

 private:
  void set_failure(std::string text) {
    std::lock_guard lock(mutex_);
    if (!failure_) failure_ = std::move(text);
  }

  std::shared_ptr<Completion> done_;
  Clock::time_point start_;
  std::atomic<bool> first_line_seen_{false};
  std::mutex mutex_;
  std::optional<std::string> failure_;  // none: nothing went wrong so far
};


// The file is written only after pairing succeeds, so a failed attempt leaves nothing behind. If
// the answer has no string "url", `link` stays empty and PairingInfo::parse reports the error.
std::expected<client::BlockingClient, std::string> pair_test_client() {
  log::write_out(fmt::format("{}(pairing the test client with the running daemon)\n",
                             log::log_timestamp()));
  auto answer = call_control_api("POST", "/pair", std::nullopt);
  if (!answer) return std::unexpected(answer.error());
  std::string link;
  if (answer->is_object() && answer->contains("url") && (*answer)["url"].is_string())
    link = (*answer)["url"].get<std::string>();
  auto info = core::PairingInfo::parse(link);
  if (!info) return std::unexpected(info.error().to_string());

  TestClientFile file{info->mac, info->relay, info->key, core::generate_device_key()};
  auto made = client::BlockingClient::create(file.secret, file.mac, file.relay, file.relay_key);
  if (!made) return std::unexpected(made.error().display());
  auto paired = (*made)->pair(link, kTestClientName, std::nullopt);
  if (!paired) return std::unexpected(paired.error().display());

  auto written = state::write_home_file(kTestClientFile, test_client_json(file));
  if (!written) return std::unexpected(written.error().message);
  return std::move(*made);
}

std::expected<client::BlockingClient, std::string> get_client() {
  auto text = state::read_state_file(state::home_dir() / std::string(kTestClientFile));
  if (!text) return std::unexpected(text.error().message);
  // Read succeeded but there is no file: pair for the first time.
  if (!*text) return pair_test_client();
  auto file = parse_test_client(**text);
  if (!file) return std::unexpected(file.error());
  auto key = core::device_public_key(file->secret);
  if (!key) return std::unexpected(key.error().display());
  // The stored key is no longer among the known devices, so a new pairing replaces the file. Read
  // or parse errors fail without re-pairing.
  if (!state::find_device(*key)) return pair_test_client();
  auto made = client::BlockingClient::create(file->secret, file->mac, file->relay, file->relay_key);
  if (!made) return std::unexpected(made.error().display());
  return std::move(*made);
}

}  // namespace

// JSON that is not an object still succeeds, with mac and secret empty and both relays absent.
std::expected<TestClientFile, std::string> parse_test_client(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error().display());
  TestClientFile f;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    if (!value->is_object()) return std::nullopt;
    auto it = value->find(key);
    if (it == value->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  f.mac = text_of("mac").value_or("");
  f.secret = text_of("secret").value_or("");
  f.relay = text_of("relay");
  f.relay_key = text_of("relayKey");
  return f;
}

std::string test_client_json(const TestClientFile& file) {
  json::Value v = json::Value::object();
  v["mac"] = file.mac;
  // An absent relay is written as null; parse_test_client reads null as absent, so the round trip
  // keeps it.
  v["relay"] = file.relay ? json::Value(*file.relay) : json::Value(nullptr);
  v["relayKey"] = file.relay_key ? json::Value(*file.relay_key) : json::Value(nullptr);
  v["secret"] = file.secret;
  return json::write_pretty(v);
}

bool is_streaming_command(std::string_view cmd) {
  return std::ranges::find(p2p::kStreamingMethods, cmd) != p2p::kStreamingMethods.end();
}

std::string stream_line_text(uint64_t elapsed, std::string_view line) {
  // For example, 42 and "x" give "    42 ms  x" and a newline.
  return fmt::format("{:>6} ms  {}\n", elapsed, line);
}

std::string answer_text(std::string_view answer) {
  auto value = json::parse(answer);
  if (!value) return std::string(answer);
  return json::write_pretty(*value);
}

std::string timing_text(uint64_t elapsed, const client::ConnectionInfo& info) {
  std::string rtt = info.rtt_ms ? fmt::format("{} ms", *info.rtt_ms) : "unknown";
  return fmt::format("({} ms via {}, rtt {})\n", elapsed, info.description, rtt);
}

std::optional<std::string> error_answer_code(std::string_view answer) {
  auto value = json::parse(answer);
  if (!value || !value->is_object()) return std::nullopt;
  auto error = value->find("error");
  auto code = value->find("code");
  // Both members must be strings: {"error":"x"} alone gives none.
  if (error == value->end() || !error->is_string() || code == value->end() || !code->is_string())
    return std::nullopt;
  return code->get<std::string>();
}

std::expected<void, std::string> client_command(std::string cmd, std::string args,
                                                std::optional<uint64_t> secs) {
  auto made = get_client();
  if (!made) return std::unexpected(made.error());
  auto& remote = **made;

  auto start = Clock::now();
  if (is_streaming_command(cmd)) {
    auto done = std::make_shared<Completion>();
    auto listener = std::make_shared<PrintingListener>(done, start);
    auto handle = remote.stream(std::move(cmd), std::move(args), listener);
    // Reaching the limit cancels the stream; without a recorded failure this still returns
    // success. `*secs` is read only here, where a false result implies a limit was given.
    if (!done->wait(secs)) {
      handle->cancel();
      log::write_out(fmt::format("{}(stopped after {} s)\n", log::log_timestamp(), *secs));
    }
    if (auto failure = listener->failure()) return std::unexpected(std::move(*failure));
    return {};
  }

  auto answer = remote.call(std::move(cmd), std::move(args));
  if (!answer) return std::unexpected(answer.error().display());
  log::write_out(fmt::format("{}{}\n", log::log_timestamp(), answer_text(*answer)));
  // The timing goes to standard error, so standard output holds only the answer.
  if (auto info = remote.connection_info())
    log::write_err(log::log_timestamp() + timing_text(elapsed_ms(start), *info));
  // A refusal was printed like any answer; the exit status tells scripts of it.
  if (auto code = error_answer_code(*answer))
    return std::unexpected(fmt::format("the Mac refused the request ({})", *code));
  return {};
}

}  // namespace tovix::cli
