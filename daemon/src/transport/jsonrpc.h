#pragma once
// JSON-RPC 2.0 over a child's standard streams, one message per line.
//
// Requests we send go to the child's standard input; its responses, notifications
// and its own requests come back on its standard output, and its standard error is
// watched for error lines. Two tasks per child (started by jsonrpc_spawn, ending on
// their own with their streams): the standard-output reader, which completes our
// waiting requests and queues the child's messages as `Incoming`, and the
// standard-error logger.
//
// Lifecycle: a client is alive from the start until its child's output ends (or
// can't be read), a send or request runs out of time (the child is then killed),
// the child writes a line longer than kMaxLineBytes (16 MiB; the child is then
// killed, logged "[{name}] wrote a line longer than 16 MiB: stopping it"), or
// a shutdown begins. Afterwards every new request fails at once with "{name}
// exited", and every request that was waiting has failed with the same text. The
// child is killed, at the latest, when the last reference to the client goes.
//
// Threads: every operation may be called from any task or thread at once. Lines we
// write never interleave (standard input is held for one whole message); ids never
// repeat. Coroutines resume on the awaiting coroutine's executor.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "json/value.h"
#include "platform/process.h"
#include "runtime/mpsc.h"

namespace tovix::transport {

// A request from the child that expects our response (sent with jsonrpc_send).
struct IncomingRequest {
  std::string method;
  json::Value id;  // as received: a number, a string, ...
  json::Value params;  // null when missing
};

// A message from the child that expects no response.
struct IncomingNotification {
  std::string method;
  json::Value params;  // null when missing
};

using Incoming = std::variant<IncomingRequest, IncomingNotification>;

class JsonRpcClient;

// Limits that tests shorten; the defaults are the product's.
struct JsonRpcOptions {
  // How long a send may wait for the child to take a message before the child is
  // killed as "{name} stopped reading".
  std::chrono::steady_clock::duration send_limit = std::chrono::seconds(10);
};

struct JsonRpcSpawned {
  std::shared_ptr<JsonRpcClient> client;
  // The child's requests and notifications in arrival order; ends when its output
  // ends. Dropping it drops later messages silently.
  runtime::Receiver<Incoming> incoming;
};

// Starts `command` with its three standard streams piped (killed when the client
// goes) and the two reader tasks on `executor`. `name` labels log lines and error
// texts. Standard-error lines that contain "error" (any letter case) are logged as
// "[{name}] {line}" unless `quiet`, or always when TOVIX_DEBUG is set. Errors:
// "could not start {name}: {system error}", "could not start {name}: no pipes".
std::expected<JsonRpcSpawned, std::string> jsonrpc_spawn(boost::asio::any_io_executor executor,
                                                        platform::Command command, std::string name,
                                                        bool quiet, JsonRpcOptions options = {});

// Whether a child's standard-error lines that contain "error" are logged: always
// unless `quiet`, and with `quiet` only when TOVIX_DEBUG is set (any value).
bool jsonrpc_stderr_log_flag(bool quiet);

// Writes one message (a response or notification as the caller built it) as a line.
// Errors: "{name} stopped reading" (not taken within the send limit; the child is
// killed), "{name} write failed: {system error}".
boost::asio::awaitable<std::expected<void, std::string>> jsonrpc_send(
    std::shared_ptr<JsonRpcClient> client, json::Value message);

// Sends {"id", "jsonrpc": "2.0", "method", "params"} with the next id (from 1) and
// waits at most `limit` after the send for its response. Result: the response's
// "result" (null when missing). Errors: "{name} exited", the send's errors, "{name}
// didn't answer {method} within {s} s" (the child is then killed), or an error
// response's "message" text ("error" when it has none).
boost::asio::awaitable<std::expected<json::Value, std::string>> jsonrpc_request(
    std::shared_ptr<JsonRpcClient> client, std::string method, json::Value params,
    std::chrono::steady_clock::duration limit);

// jsonrpc_request with a limit of 30 seconds.
boost::asio::awaitable<std::expected<json::Value, std::string>> jsonrpc_call(
    std::shared_ptr<JsonRpcClient> client, std::string method, json::Value params);

// Ends the client: no new requests; within `grace` a write in progress completes,
// the child's standard input is closed and the child may exit by itself; after
// that it is killed. Waiting requests fail with "{name} exited".
boost::asio::awaitable<void> jsonrpc_shutdown(std::shared_ptr<JsonRpcClient> client,
                                              std::chrono::steady_clock::duration grace);

// True when the client has ended, is being shut down, or its child has exited.
bool jsonrpc_has_exited(JsonRpcClient& client);

// Time since the child last wrote a line on its standard output (or since the
// client started, or since the last touch).
std::chrono::steady_clock::duration jsonrpc_idle_time(const JsonRpcClient& client);
void touch_jsonrpc_activity(JsonRpcClient& client);

}  // namespace tovix::transport
