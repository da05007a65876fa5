#include "transport/jsonrpc.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "json/reader.h"
#include "log/log.h"
#include "runtime/mutex.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "transport/child_io.h"
#include "util/text.h"

namespace tovix::transport {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Answer = std::expected<json::Value, std::string>;

namespace {

// How a pending request ends: its result, or the error text when `failed`. (A plain
// record rather than Answer through the one-shot channel keeps g++ from warning
// falsely about a moved-from json value.)
struct Outcome {
  bool failed = false;
  json::Value result;
  std::string error;

  static Outcome ok(json::Value v) { return Outcome{false, std::move(v), {}}; }
  static Outcome fail(std::string e) { return Outcome{true, nullptr, std::move(e)}; }
};

// What the reader tasks share with the client, the child included, so that
// the output reader can end a child that misbehaves.
struct Shared {
  Shared(std::string n, platform::Child c) : name(std::move(n)), child(std::move(c)), last_activity(Clock::now()) {}

  const std::string name;
  platform::Child child;  // its member functions are safe from several threads
  std::mutex pending_mutex;
  std::map<std::uint64_t, runtime::OneshotSender<Outcome>> pending;  // by request id
  mutable std::mutex activity_mutex;
  Clock::time_point last_activity;
  // Cleared by the end of the child's output, a kill or a shutdown; never set again.
  std::atomic<bool> alive{true};

  std::string exited() const { return fmt::format("{} exited", name); }

  void touch() {
    std::lock_guard lk(activity_mutex);
    last_activity = Clock::now();
  }

  void forget(std::uint64_t id) {
    std::lock_guard lk(pending_mutex);
    pending.erase(id);
  }

  // Every waiting request fails with "{name} exited".
  void fail_pending_requests() {
    std::map<std::uint64_t, runtime::OneshotSender<Outcome>> taken;
    {
      std::lock_guard lk(pending_mutex);
      taken.swap(pending);
    }
    for (auto& [id, sender] : taken) (void)sender.send(Outcome::fail(exited()));
  }

  // Kills the child at once (no lock is needed to signal it, so a shutdown
  // waiting for its grace period never makes a kill wait) and fails every
  // waiting request.
  void kill() {
    alive = false;
    child.kill();
    fail_pending_requests();
  }
};

}  // namespace

class JsonRpcClient {
 public:
  JsonRpcClient(std::shared_ptr<Shared> s, Descriptor in, Clock::duration limit)
      : shared(std::move(s)), child(shared->child), stdin_pipe(std::move(in)), send_limit(limit) {}
  ~JsonRpcClient() {
    // The readers end with their streams; a grandchild that keeps them open must not
    // keep them alive after the client is gone. The child goes with the client
    // (it is reaped when the readers let go of it).
    reader.abort();
    error_reader.abort();
    child.kill();
  }

  std::shared_ptr<Shared> shared;
  platform::Child& child;  // shared->child
  // Held by a shutdown for its whole wait (jsonrpc_has_exited tests it).
  runtime::AsyncMutex child_lock;
  // Held for one whole message; a shutdown closes the pipe under it.
  runtime::AsyncMutex stdin_lock;
  std::optional<Descriptor> stdin_pipe;
  std::atomic<std::uint64_t> next_id{1};
  const Clock::duration send_limit;
  runtime::JoinHandle<void> reader, error_reader;
};

namespace {

void jsonrpc_kill(JsonRpcClient& client) { client.shared->kill(); }

void handle_line(Shared& shared, runtime::Sender<Incoming>& queue, std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed || !parsed->is_object()) return;
  const json::Value& msg = *parsed;
  auto member = [&](const char* key) -> const json::Value* {
    auto it = msg.find(key);
    return it == msg.end() ? nullptr : &*it;
  };
  const json::Value* method = member("method");
  const json::Value* id = member("id");
  if (id && id->is_null()) id = nullptr;
  const json::Value* params = member("params");
  json::Value params_value = params ? *params : json::Value(nullptr);
  bool has_method = method && method->is_string();

  if (!has_method && id) {
    std::uint64_t key;
    if (id->is_number_unsigned()) {
      key = id->get<std::uint64_t>();
    } else if (id->is_number_integer() && id->get<std::int64_t>() >= 0) {
      key = static_cast<std::uint64_t>(id->get<std::int64_t>());
    } else {
      return;
    }
    runtime::OneshotSender<Outcome> sender;
    {
      std::lock_guard lk(shared.pending_mutex);
      auto it = shared.pending.find(key);
      if (it == shared.pending.end()) return;
      sender = std::move(it->second);
      shared.pending.erase(it);
    }
    if (const json::Value* error = member("error")) {
      std::string text = "error";
      if (error->is_object()) {
        auto m = error->find("message");
        if (m != error->end() && m->is_string()) text = m->get<std::string>();
      }
      (void)sender.send(Outcome::fail(std::move(text)));
    } else {
      const json::Value* result = member("result");
      (void)sender.send(Outcome::ok(result ? *result : json::Value(nullptr)));
    }
    return;
  }
  if (!has_method) return;
  std::string name = method->get<std::string>();
  if (id) {
    (void)queue.try_send(IncomingRequest{std::move(name), *id, std::move(params_value)});
  } else {
    (void)queue.try_send(IncomingNotification{std::move(name), std::move(params_value)});
  }
}

runtime::Task<void> jsonrpc_dispatch(Descriptor out, std::shared_ptr<Shared> shared,
                                     runtime::Sender<Incoming> queue) {
  LineReader lines(out, kMaxLineBytes);
  while (auto line = co_await lines.next()) {
    shared->touch();
    // A line that isn't UTF-8 is a read error: it ends the reading.
    if (!util::is_valid_utf8(*line)) break;
    handle_line(*shared, queue, *line);
  }
  if (lines.too_long()) {
    log::err("{}[{}] wrote a line longer than {} MiB: stopping it\n", log::log_timestamp(), shared->name,
             kMaxLineBytes / (1024 * 1024));
    shared->kill();
  }
  shared->alive = false;
  shared->fail_pending_requests();
  queue.reset();
}

runtime::Task<void> jsonrpc_log_stderr(Descriptor err, std::string name, bool log_lines) {
  auto on_line = [&](std::string line) {
    // Bytes that aren't UTF-8 are shown replaced; the stream is still drained so the
    // child never blocks on a full pipe or loses its standard error.
    std::string text = util::to_valid_utf8(line);
    if (log_lines && mentions_error(text)) log::err("{}[{}] {}\n", log::log_timestamp(), name, text);
    return true;
  };
  co_await read_lines(err, on_line);
}

// Writes all of `bytes` to the child's standard input under its lock.
runtime::Task<std::expected<void, platform::IoError>> write_locked(JsonRpcClient& client,
                                                                  std::string_view bytes) {
  auto guard = co_await client.stdin_lock.lock();
  if (!client.stdin_pipe) co_return std::unexpected(platform::IoError::from_errno(EPIPE));
  co_return co_await write_all_async(*client.stdin_pipe, bytes);
}

// Completes when the child has exited (reaping it).
runtime::Task<void> wait_for_exit(JsonRpcClient& client) {
  co_await wait_child_exit(client.child);
  (void)client.child.try_wait();
}

// Lets a write in progress finish, closes standard input and waits for the exit.
runtime::Task<void> close_and_wait(JsonRpcClient& client) {
  {
    auto guard = co_await client.stdin_lock.lock();
    client.stdin_pipe.reset();
  }
  co_await wait_for_exit(client);
}

}  // namespace

bool jsonrpc_stderr_log_flag(bool quiet) { return !quiet || std::getenv("TOVIX_DEBUG") != nullptr; }

std::expected<JsonRpcSpawned, std::string> jsonrpc_spawn(asio::any_io_executor executor,
                                                        platform::Command command, std::string name,
                                                        bool quiet, JsonRpcOptions options) {
  command.stdin_mode(platform::Stdio::pipe)
      .stdout_mode(platform::Stdio::pipe)
      .stderr_mode(platform::Stdio::pipe)
      .kill_on_drop(true);
  auto child = platform::spawn(command);
  if (!child) return std::unexpected(fmt::format("could not start {}: {}", name, child.error().message));
  platform::UniqueFd in = child->take_stdin(), out = child->take_stdout(), err = child->take_stderr();
  if (!in || !out || !err) return std::unexpected(fmt::format("could not start {}: no pipes", name));

  auto shared = std::make_shared<Shared>(name, std::move(*child));
  Descriptor stdin_pipe(executor, in.release());
  boost::system::error_code ignored;
  stdin_pipe.non_blocking(true, ignored);
  auto client = std::make_shared<JsonRpcClient>(shared, std::move(stdin_pipe), options.send_limit);
  auto [tx, rx] = runtime::unbounded_channel<Incoming>();
  client->reader = runtime::spawn(executor, jsonrpc_dispatch(Descriptor(executor, out.release()),
                                                             shared, std::move(tx)));
  client->error_reader = runtime::spawn(
      executor, jsonrpc_log_stderr(Descriptor(executor, err.release()), std::move(name),
                                   jsonrpc_stderr_log_flag(quiet)));
  return JsonRpcSpawned{std::move(client), std::move(rx)};
}

runtime::Task<std::expected<void, std::string>> jsonrpc_send(std::shared_ptr<JsonRpcClient> client,
                                                            json::Value message) {
  std::string bytes = json::write(message);
  bytes.push_back('\n');
  auto write = write_locked(*client, bytes);
  auto written = co_await runtime::with_timeout(std::move(write), client->send_limit);
  if (!written) {
    jsonrpc_kill(*client);
    co_return std::unexpected(fmt::format("{} stopped reading", client->shared->name));
  }
  if (!*written) {
    co_return std::unexpected(
        fmt::format("{} write failed: {}", client->shared->name, written->error().message));
  }
  co_return std::expected<void, std::string>{};
}

runtime::Task<Answer> jsonrpc_request(std::shared_ptr<JsonRpcClient> client, std::string method,
                                      json::Value params, Clock::duration limit) {
  Shared& shared = *client->shared;
  if (!shared.alive) co_return std::unexpected(shared.exited());
  const std::uint64_t id = client->next_id.fetch_add(1);
  auto [tx, rx] = runtime::oneshot<Outcome>();
  {
    std::lock_guard lk(shared.pending_mutex);
    shared.pending.emplace(id, std::move(tx));
  }
  // The reader may have ended (and failed the waiting requests) just before the
  // entry went in; it clears `alive` first, so this catches it.
  if (!shared.alive) {
    shared.forget(id);
    co_return std::unexpected(shared.exited());
  }

  json::Value request = json::Value::object();
  request["id"] = id;
  request["jsonrpc"] = "2.0";
  request["method"] = method;
  request["params"] = std::move(params);
  auto sent = co_await jsonrpc_send(client, std::move(request));
  if (!sent) {
    shared.forget(id);
    co_return std::unexpected(sent.error());
  }

  auto ready = rx.ready();
  bool answered = co_await runtime::with_timeout(std::move(ready), limit);
  if (!answered) {
    shared.forget(id);
    jsonrpc_kill(*client);
    co_return std::unexpected(fmt::format("{} didn't answer {} within {} s", shared.name, method,
                                          std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
  auto answer = rx.try_recv();
  if (!answer) co_return std::unexpected(shared.exited());
  if (answer->failed) co_return std::unexpected(std::move(answer->error));
  co_return std::move(answer->result);
}

runtime::Task<Answer> jsonrpc_call(std::shared_ptr<JsonRpcClient> client, std::string method,
                                   json::Value params) {
  co_return co_await jsonrpc_request(std::move(client), std::move(method), std::move(params),
                                     std::chrono::seconds(30));
}

runtime::Task<void> jsonrpc_shutdown(std::shared_ptr<JsonRpcClient> client, Clock::duration grace) {
  client->shared->alive = false;
  auto guard = co_await client->child_lock.lock();
  auto polite = close_and_wait(*client);
  bool ended = co_await runtime::with_timeout(std::move(polite), grace);
  if (!ended) {
    client->child.kill();
    co_await wait_for_exit(*client);
  }
  client->shared->fail_pending_requests();
}

bool jsonrpc_has_exited(JsonRpcClient& client) {
  if (!client.shared->alive) return true;
  if (client.child_lock.is_locked()) return true;
  return client.child.has_exited();
}

Clock::duration jsonrpc_idle_time(const JsonRpcClient& client) {
  std::lock_guard lk(client.shared->activity_mutex);
  return Clock::now() - client.shared->last_activity;
}

void touch_jsonrpc_activity(JsonRpcClient& client) { client.shared->touch(); }

}  // namespace tovix::transport
