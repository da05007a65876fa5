/*
 * Binding a hook socket prepares and checks the folder, binds a listening Unix socket and spawns
 * `hook_accept_loop`. That loop accepts until the `HookSocket`'s receiver goes away, and gives
 * each connection its own task. That task reads one request line, checks its secret, queues a
 * `HookCall` with a oneshot reply sender on the shared channel, awaits the reply and writes one
 * reply line. `HookSocket` itself holds only the path, the secret and the receiver, so dropping it
 * both deletes the file and closes the channel that stops the loop. `hook_client_request` is the
 * blocking peer, written with plain POSIX calls.
 */
#include "agents/hook_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <fmt/core.h>

#include "json/reader.h"
#include "log/log.h"
#include "platform/fd.h"
#include "platform/io_error.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "state/home.h"
#include "transport/child_io.h"
#include "util/encoding.h"
#include "util/text.h"

namespace tovix::agents {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Local = asio::local::stream_protocol;

namespace {

// A folder path this long or longer, plus "/", 16 characters and ".sock", would
// reach 104 bytes, the smallest socket-address limit among the systems we run on.
constexpr std::size_t kFolderPathLimit = 82;

std::string system_text(int err) { return platform::IoError::from_errno(err).message; }

// Creates the hook folder (0700) and checks that it is private; see the header.
std::expected<fs::path, std::string> prepare_hook_folder(std::string_view name) {
  // Example: a 90-character home path gives a folder path of 82 or more, so 82 + "/" + 16 +
  // ".sock" reaches 104 and the short per-user folder in /tmp is used instead.
  fs::path folder = state::home_dir() / fs::path(name);
  if (folder.native().size() >= kFolderPathLimit) {
    folder = fmt::format("/tmp/tovix-hooks-{}", ::getuid());
  }
  const std::string shown = folder.string();

  std::error_code ec;
  // Only the parent is created recursively; the folder itself comes from mkdir with mode 0700.
  // EEXIST is accepted because the checks below decide whether an existing entry may be used.
  fs::create_directories(folder.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", shown, ec.message()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("{}: {}", shown, system_text(errno)));
  }

  const auto not_private = [&] { return std::unexpected(fmt::format("{} isn't a private folder", shown)); };
  // The folder is opened without following a symbolic link, so the mode change and
  // the checks below all concern the one directory we hold.
  platform::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    // O_NOFOLLOW gives ELOOP when the last component is a symbolic link, and O_DIRECTORY gives
    // ENOTDIR for a non-directory; both count as not private.
    if (errno == ELOOP || errno == ENOTDIR) return not_private();
    return std::unexpected(system_text(errno));
  }
  struct stat held;
  if (::fstat(dir.get(), &held) != 0) return std::unexpected(system_text(errno));
  if (!S_ISDIR(held.st_mode) || held.st_uid != ::getuid()) return not_private();
  // The mask keeps the setuid, setgid and sticky bits, so 01700 is also narrowed to 0700; fchmod
  // acts on the held descriptor, not on the path.
  if ((held.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) {
    return std::unexpected(fmt::format("{}: {}", shown, system_text(errno)));
  }

  // The path is checked again with lstat and must name the same device and inode as the
  // descriptor, so an entry swapped for another after the open is refused.
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(system_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0 ||
      st.st_dev != held.st_dev || st.st_ino != held.st_ino) {
    return not_private();
  }
  return folder;
}

// Returns a copy of the member, or null when `object` isn't an object or lacks `key`.
json::Value member_or_null(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? json::Value(nullptr) : *it;
}

std::string reply_line(const HookReply& reply) {
  json::Value line = json::Value::object();
  line["exit"] = reply.exit;
  line["output"] = reply.output;
  return json::write(line) + "\n";
}

runtime::Task<void> handle_hook_connection(Local::socket socket, std::string secret,
                                           runtime::Sender<HookCall> calls, HookRefusal refuse) {
  std::string buffer;
  // The dynamic buffer is capped at kMaxLineBytes, and a full buffer without '\n' yields
  // not_found.
  auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer, transport::kMaxLineBytes),
                                                 '\n', asio::as_tuple(asio::use_awaitable));
  std::string line;
  if (ec == asio::error::not_found) {
    // The buffer is full without a line end: no hook sends that much.
    log::err("{}[hooks] a hook request is longer than {} MiB: closing its connection\n", log::log_timestamp(),
             transport::kMaxLineBytes / (1024 * 1024));
    co_return;
  }
  if (!ec) {
    // `n` counts the '\n', so n - 1 drops it; any bytes read after the line end are discarded.
    line = buffer.substr(0, n - 1);
  } else if (ec == asio::error::eof) {
    // A peer that closes without a line end still has what it sent treated as the line.
    line = std::move(buffer);
  } else {
    co_return;
  }
  // Invalid UTF-8 closes without a reply; the client then reads an empty answer, fails to parse it
  // and refuses with kHookUnreachable.
  if (!util::is_valid_utf8(line)) co_return;

  // Unparsable text becomes null, so the event is empty and the secret missing, which leads to the
  // kHookUnrecognized refusal below.
  json::Value request = json::parse(line).value_or(json::Value(nullptr));
  json::Value event_value = member_or_null(request, "event");
  std::string event = event_value.is_string() ? event_value.get<std::string>() : std::string();
  json::Value given = member_or_null(request, "secret");

  HookReply answer;
  if (!given.is_string() || !util::constant_time_equal(given.get_ref<const std::string&>(), secret)) {
    answer = refuse(event, kHookUnrecognized);
  } else {
    // try_send fails once the receiver is gone. An empty result from recv means the turn runner
    // dropped the reply sender; both give kHookTurnEnded.
    auto [reply_tx, reply_rx] = runtime::oneshot<HookReply>();
    HookCall call{event, member_or_null(request, "input"), std::move(reply_tx)};
    if (!calls.try_send(std::move(call))) {
      answer = refuse(event, kHookTurnEnded);
    } else {
      auto reply = co_await reply_rx.recv();
      answer = reply ? std::move(*reply) : refuse(event, kHookTurnEnded);
    }
  }
  // This connection's copy of the sender is released before the reply is written.
  calls.reset();

  std::string out = reply_line(answer);
  // A write error is ignored; the socket is shut down and closed either way.
  co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  socket.shutdown(Local::socket::shutdown_both, ignored);
  socket.close(ignored);
}

runtime::Task<void> hook_accept_loop(std::shared_ptr<Local::acceptor> listener, std::string secret,
                                     runtime::Sender<HookCall> calls, HookRefusal refuse) {
  auto executor = listener->get_executor();
  for (;;) {
    auto accepted = listener->async_accept(asio::as_tuple(asio::use_awaitable));
    auto turn_over = calls.closed();
    // Index 1 wins when the channel's receiver has been dropped, which ends the loop even while no
    // connection is pending.
    auto winner = co_await runtime::race(std::move(accepted), std::move(turn_over));
    if (winner.index() == 1) break;
    auto [ec, socket] = std::move(std::get<0>(winner));
    if (ec) break;
    // Each connection gets its own task and copies of the secret, sender and refusal, so one
    // waiting for the phone doesn't hold up the next accept.
    runtime::spawn(executor, handle_hook_connection(std::move(socket), secret, calls, refuse));
  }
  boost::system::error_code ignored;
  // Only the listener is closed here; the socket file is unlinked by HookSocket.
  listener->close(ignored);
}

}  // namespace

HookSocket::HookSocket(fs::path path, std::string secret, runtime::Receiver<HookCall> calls)
    : path_(std::move(path)), secret_(std::move(secret)), calls_(std::move(calls)) {}

// Exchanging leaves the source's path empty, so its destructor unlinks nothing.
HookSocket::HookSocket(HookSocket&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      secret_(std::move(other.secret_)),
      calls_(std::move(other.calls_)) {}

HookSocket& HookSocket::operator=(HookSocket&& other) noexcept {
  if (this != &other) {
    // The target's own socket file is deleted before it takes the other's.
    remove_file();
    path_ = std::exchange(other.path_, {});
    secret_ = std::move(other.secret_);
    calls_ = std::move(other.calls_);
  }
  return *this;
}

HookSocket::~HookSocket() { remove_file(); }

void HookSocket::remove_file() {
  // unlink's result is ignored; clearing the path makes a second call do nothing.
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

std::expected<HookSocket, std::string> bind_hook_socket(asio::any_io_executor executor,
                                                        std::string_view name, HookRefusal refuse) {
  auto folder = prepare_hook_folder(name);
  if (!folder) return std::unexpected(folder.error());
  // random_hex(8) gives the 16 characters that kFolderPathLimit allows for.
  fs::path path = *folder / fmt::format("{}.sock", util::random_hex(8));

  auto listener = std::make_shared<Local::acceptor>(executor);
  boost::system::error_code ec;
  try {
    Local::endpoint endpoint(path.string());
    listener->open(endpoint.protocol(), ec);
    if (!ec) listener->bind(endpoint, ec);
    if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
  } catch (const boost::system::system_error& e) {
    // The endpoint constructor throws when the path doesn't fit a socket address; that case joins
    // the error path below.
    ec = e.code();  // a path too long for a socket address
  }
  if (ec) return std::unexpected(fmt::format("{}: {}", path.string(), ec.message()));

  std::string secret = util::random_hex(16);
  auto [tx, rx] = runtime::unbounded_channel<HookCall>();
  runtime::spawn(executor, hook_accept_loop(std::move(listener), secret, std::move(tx), std::move(refuse)));
  // The sender lives in the accept loop and the receiver in HookSocket, so each end's lifetime
  // governs the other.
  return HookSocket(std::move(path), std::move(secret), std::move(rx));
}

// ---- The hook command's side ----

HookReply hook_client_request(const fs::path& socket_path, std::string_view secret,
                              std::string_view event, std::string_view input_text,
                              const HookRefusal& refuse) {
  // Every failure in this function, whatever its cause, becomes the same kHookUnreachable refusal.
  const auto refused = [&] { return refuse(event, kHookUnreachable); };

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& native = socket_path.native();
  // The path must leave room for a terminating zero; the zeroed address supplies it.
  if (native.empty() || native.size() >= sizeof address.sun_path) return refused();
  std::memcpy(address.sun_path, native.data(), native.size());
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return refused();
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return refused();

  json::Value request = json::Value::object();
  request["event"] = std::string(event);
  request["input"] = json::parse(input_text).value_or(json::Value(nullptr));
  request["secret"] = std::string(secret);
  std::string line = json::write(request) + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    ssize_t sent = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    // A send of 0 bytes is also taken as failure, so the loop can't spin.
    if (sent <= 0) return refused();
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }

  // The answer is held to the daemon's own line limit: a peer that streams
  // without a line end is refused at the limit, not read into memory.
  std::string answer;
  char buf[16384];
  for (;;) {
    ssize_t got = ::recv(fd.get(), buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return refused();
    if (got == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(got));
    // Only bytes before the first '\n' are kept, and the rest of that chunk is dropped. An end of
    // stream without '\n' accepts what arrived.
    auto newline = chunk.find('\n');
    answer.append(chunk.substr(0, newline));
    if (answer.size() >= transport::kMaxLineBytes) return refused();
    if (newline != std::string_view::npos) break;
  }
  fd.reset();
  if (!util::is_valid_utf8(answer)) return refused();

  auto reply = json::parse(answer);
  if (!reply || !reply->is_object()) return refused();
  auto exit = reply->find("exit");
  if (exit == reply->end()) return refused();
  std::int64_t code;
  if (exit->is_number_unsigned()) {
    auto u = exit->get<std::uint64_t>();
    // Unsigned values above the int64 maximum are refused; floats, strings and other types fall to
    // the final else.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return refused();
    code = static_cast<std::int64_t>(u);
  } else if (exit->is_number_integer()) {
    code = exit->get<std::int64_t>();
  } else {
    return refused();
  }
  // The conversion to 32 bits is modular: an "exit" of 4294967298 becomes 2. A missing "output"
  // gives null.
  return HookReply{member_or_null(*reply, "output"), static_cast<std::int32_t>(code)};
}

}  // namespace tovix::agents
