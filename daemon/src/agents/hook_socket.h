#pragma once
// The private Unix socket through which an agent's hook command asks a phone turn
// for permission, and the command's side of it.
//
// One socket per phone turn. The turn runner binds it, puts its path and secret in
// the agent process's environment, reads the queued `HookCall`s and answers each on
// its reply sender. The hook command (`tovix cursor-hook <event>`, `tovix
// antigravity-hook <event>`) connects, sends one `HookRequest` line, waits for one
// `HookReply` line (which may wait for the phone) and exits with its code.
//
// Wire (one line of compact JSON and "\n" each way, at most 16 MiB with its line
// end, transport::kMaxLineBytes, like every line the daemon reads):
//   request  {"event": text, "input": any JSON (null when not JSON), "secret": text}
//   reply    {"exit": integer, "output": any JSON}
//
// The socket lives in a folder of the home folder (`name`), or in
// "/tmp/tovix-hooks-{uid}" when that path would be too long for a socket address.
// Either folder must be a real directory (not a symbolic link) owned by the real user
// with no group or other permission bits; it is created 0700 and a folder of ours
// with wider bits is narrowed through a descriptor, never through a path that may
// have become a symbolic link.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "json/value.h"
#include "runtime/mpsc.h"
#include "runtime/oneshot.h"

namespace tovix::agents {

// The refusal texts; English only, they go to the agent, not to the phone.
inline constexpr std::string_view kHookUnrecognized = "Tovix didn't recognize this request.";
inline constexpr std::string_view kHookTurnEnded = "The turn ended before the phone answered.";
inline constexpr std::string_view kHookUnreachable =
    "Tovix couldn't reach your phone, so this was refused.";

// What the hook command prints (`output`, one line of JSON) and exits with (`exit`).
struct HookReply {
  json::Value output;
  std::int32_t exit = 0;

  bool operator==(const HookReply&) const = default;
};

// The agent's answer that refuses `event` with an English message: the agent's own
// deny form for its pre-tool event, an empty object with exit code 2 otherwise. The
// turn runner and that agent's hook command use the same function.
using HookRefusal = std::function<HookReply(std::string_view event, std::string_view message)>;

// One hook event that passed the secret check.
struct HookCall {
  std::string event;
  json::Value input;  // the request's "input"; null when it had none
  // Send exactly one reply, or drop the sender to refuse with kHookTurnEnded. The
  // hook command waits (without a limit of its own) until one of the two happens.
  runtime::OneshotSender<HookReply> reply;
};

// A bound hook socket. Move-only. Dropping it deletes the socket file (errors
// ignored) and, by dropping `calls`, ends the accept loop; connections still waiting
// get kHookTurnEnded as their queued calls are dropped.
class HookSocket {
 public:
  HookSocket(std::filesystem::path path, std::string secret, runtime::Receiver<HookCall> calls);
  HookSocket(HookSocket&& other) noexcept;
  HookSocket& operator=(HookSocket&& other) noexcept;
  HookSocket(const HookSocket&) = delete;
  HookSocket& operator=(const HookSocket&) = delete;
  ~HookSocket();

  const std::filesystem::path& path() const { return path_; }
  // 32 lowercase hex characters from 16 random bytes, new for every socket.
  const std::string& secret() const { return secret_; }
  // The turn runner is the single consumer.
  runtime::Receiver<HookCall>& calls() { return calls_; }

 private:
  void remove_file();

  std::filesystem::path path_;  // empty once moved from
  std::string secret_;
  runtime::Receiver<HookCall> calls_;
};

// Creates and checks the folder, binds a listening socket "{16 hex}.sock" in it and
// starts the accept loop as a task on `executor` (one task per connection). Errors:
// "{folder}: {system error}" (create or mode change), the system's text alone
// (status unreadable), "{folder} isn't a private folder", "{socket}: {system
// error}" (bind). Returns at once; call it from any thread.
std::expected<HookSocket, std::string> bind_hook_socket(boost::asio::any_io_executor executor,
                                                        std::string_view name, HookRefusal refuse);

// The command's side: one request over `socket_path`, and the daemon's reply. Never
// fails: no connection, a failed write or read, an answer longer than a line may be
// (refused as soon as it is), one that isn't UTF-8 or JSON, or an "exit" that isn't
// an integer within 64 bits give refuse(event, kHookUnreachable). `input_text` is sent as JSON when it is JSON, else as null.
// "exit" is narrowed to 32 bits. Blocking.
HookReply hook_client_request(const std::filesystem::path& socket_path, std::string_view secret,
                              std::string_view event, std::string_view input_text,
                              const HookRefusal& refuse);

}  // namespace tovix::agents
