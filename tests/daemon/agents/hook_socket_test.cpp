#include "agents/hook_socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "antigravity/hook.h"
#include "cursor/hook.h"
#include "json/reader.h"
#include "runtime/runtime.h"
#include "support/files.h"
#include "transport/child_io.h"

namespace fs = std::filesystem;
using namespace tovix;
using agents::HookReply;
using agents::HookSocket;
using cursor::cursor_hook_refusal;
using json::Value;

namespace {

int connect_to(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `line` as it stands, ends the sending side and returns everything the
// daemon writes back until it closes the connection, or "(no answer within 30 s)".
std::string raw_exchange(const fs::path& path, const std::string& line) {
  int fd = connect_to(path);
  if (fd < 0) return "(no connection)";
  (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) == 0) {
      answer = "(no answer within 30 s)";
      break;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, std::size_t(n));
  }
  ::close(fd);
  return answer;
}

// raw_exchange of a request that the socket must refuse by itself. A call
// queued for the turn instead fails the test at once (and is dropped, which
// answers the request).
std::string refused_exchange(HookSocket& socket, const std::string& line) {
  auto answer = std::async(std::launch::async, [path = socket.path(), line] { return raw_exchange(path, line); });
  while (answer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    if (auto call = socket.calls().try_recv()) ADD_FAILURE() << "the socket passed this request on to the turn: " << line;
  }
  return answer.get();
}

HookReply refused(std::string_view event, std::string_view message) {
  return cursor_hook_refusal(event, message);
}

class HookSocketTest : public ::testing::Test {
 protected:
  std::expected<HookSocket, std::string> bind(std::string_view name = cursor::kCursorHookFolder) {
    return agents::bind_hook_socket(rt_.executor(), name, cursor_hook_refusal);
  }

  // The hook command's side on a thread of its own.
  std::future<HookReply> ask(const HookSocket& socket, std::string event, std::string input) {
    return std::async(std::launch::async, [path = socket.path(), secret = socket.secret(), event, input] {
      return agents::hook_client_request(path, secret, event, input, cursor_hook_refusal);
    });
  }

  std::optional<agents::HookCall> next_call(HookSocket& socket) {
    return rt_.block_on(socket.calls().recv());
  }

  test::TempDir home_{"tovix-hook"};
  test::EnvGuard env_{"TOVIX_HOME", home_.path().string()};
  runtime::Runtime rt_{runtime::Runtime::Options{.workers = 2, .blocking_threads = 1}};
};

TEST_F(HookSocketTest, CallsReachTheTurnAndItsRepliesReachTheCommand) {
  auto socket = bind();
  ASSERT_TRUE(socket) << socket.error();
  EXPECT_EQ(socket->path().parent_path(), home_.path() / "cursor-hooks");
  EXPECT_TRUE(std::regex_match(socket->path().filename().string(), std::regex("[0-9a-f]{16}\\.sock")));
  EXPECT_TRUE(std::regex_match(socket->secret(), std::regex("[0-9a-f]{32}")));

  auto answer = ask(*socket, "preToolUse", R"({"tool_name":"Shell","tool_input":{"command":"ls"}})");
  auto call = next_call(*socket);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->event, "preToolUse");
  EXPECT_EQ(call->input, *json::parse(R"({"tool_name":"Shell","tool_input":{"command":"ls"}})"));
  ASSERT_TRUE(call->reply.send(HookReply{Value{{"permission", "allow"}}, -1}));
  EXPECT_EQ(answer.get(), (HookReply{Value{{"permission", "allow"}}, -1}));

  // Input that isn't JSON travels as null; the reply line has its fixed form.
  auto second = ask(*socket, "sessionStart", "not json");
  call = next_call(*socket);
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->input.is_null());
  call->reply.send(HookReply{Value::object(), 0});
  EXPECT_EQ(second.get(), (HookReply{Value::object(), 0}));

  // A request without "input" queues null; the answer line is exactly the wire form.
  auto raw = std::async(std::launch::async, [&] {
    return raw_exchange(socket->path(), R"({"event":"x","secret":")" + socket->secret() + "\"}\n");
  });
  call = next_call(*socket);
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->input.is_null());
  call->reply.send(HookReply{Value{{"b", 1}, {"a", "é"}}, 3});
  EXPECT_EQ(raw.get(), "{\"exit\":3,\"output\":{\"a\":\"é\",\"b\":1}}\n");
}

TEST_F(HookSocketTest, RequestsWithoutTheSecretAreRefused) {
  auto socket = bind();
  ASSERT_TRUE(socket) << socket.error();
  const std::string deny = R"({"exit":0,"output":{"agent_message":"The user declined this action. Don't retry it another way.","permission":"deny","user_message":"Tovix didn't recognize this request."}})"
                           "\n";
  struct Case {
    std::string line, answer;
  } cases[] = {
      {R"({"event":"preToolUse","secret":"00000000000000000000000000000000"})" "\n", deny},
      {R"({"event":"preToolUse","secret":7})" "\n", deny},
      {R"({"event":"preToolUse","input":{}})", deny},  // no line feed: the end of the stream ends it
      {"not json\n", "{\"exit\":2,\"output\":{}}\n"},
      {"\n", "{\"exit\":2,\"output\":{}}\n"},
      {"\xff\xfe\n", ""},  // not UTF-8: closed without an answer
  };
  for (const auto& c : cases) EXPECT_EQ(refused_exchange(*socket, c.line), c.answer) << c.line;
  // A secret of the right length that differs in its last character.
  std::string near = socket->secret();
  near.back() = near.back() == '0' ? '1' : '0';
  EXPECT_EQ(refused_exchange(*socket, R"({"event":"preToolUse","secret":")" + near + "\"}\n"), deny);
  // Nothing but the whole secret: not an empty one, a prefix of it, or more.
  const std::string secret = socket->secret();
  for (const std::string& given : {std::string(), secret.substr(0, 1), secret.substr(0, secret.size() / 2),
                                   secret.substr(0, secret.size() - 1), secret + "0"}) {
    EXPECT_EQ(refused_exchange(*socket, R"({"event":"preToolUse","secret":")" + given + "\"}\n"), deny) << given;
  }
  EXPECT_EQ(socket->calls().size(), 0u);

  // A request line past 16 MiB ends its connection without an answer.
  testing::internal::CaptureStderr();
  EXPECT_EQ(raw_exchange(socket->path(), R"({"event":"preToolUse","secret":")" + std::string(17 << 20, 'x')), "");
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("[hooks] a hook request is longer than 16 MiB: closing its connection\n"), std::string::npos)
      << logged;
  // The socket goes on serving.
  EXPECT_EQ(raw_exchange(socket->path(), "not json\n"), "{\"exit\":2,\"output\":{}}\n");
}

TEST_F(HookSocketTest, TheTurnEndingRefusesWaitingAndLaterCommands) {
  auto socket = bind();
  ASSERT_TRUE(socket) << socket.error();
  const fs::path path = socket->path();

  // A dropped reply sender.
  auto first = ask(*socket, "preToolUse", "{}");
  {
    auto call = next_call(*socket);
    ASSERT_TRUE(call);
  }
  EXPECT_EQ(first.get(), refused("preToolUse", agents::kHookTurnEnded));

  // The socket dropped while a command waits: queued and held calls both end.
  auto waiting = ask(*socket, "preToolUse", "{}");
  auto held = next_call(*socket);
  ASSERT_TRUE(held);
  auto queued = ask(*socket, "sessionStart", "{}");
  while (socket->calls().size() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  socket = std::unexpected("dropped");
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_EQ(queued.get(), refused("sessionStart", agents::kHookTurnEnded));
  held.reset();
  EXPECT_EQ(waiting.get(), refused("preToolUse", agents::kHookTurnEnded));

  EXPECT_EQ(agents::hook_client_request(path, "s", "preToolUse", "{}", cursor_hook_refusal),
            refused("preToolUse", agents::kHookUnreachable));
}

TEST_F(HookSocketTest, FolderChecks) {
  // Made private, also when it exists with wider bits.
  fs::create_directories(home_.path() / "antigravity-sockets");
  ::chmod((home_.path() / "antigravity-sockets").c_str(), 0755);
  auto socket = bind("antigravity-sockets");
  ASSERT_TRUE(socket) << socket.error();
  struct stat st;
  ASSERT_EQ(::lstat((home_.path() / "antigravity-sockets").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Two sockets, two names and two secrets.
  auto other = bind("antigravity-sockets");
  ASSERT_TRUE(other);
  EXPECT_NE(socket->path(), other->path());
  EXPECT_NE(socket->secret(), other->secret());

  // A symbolic link to a private folder, and a file, are refused.
  fs::create_directories(home_.path() / "real");
  ::chmod((home_.path() / "real").c_str(), 0700);
  fs::create_directory_symlink(home_.path() / "real", home_.path() / "linked");
  tovix::test::write_file(home_.path() / "plain", "");
  for (const char* name : {"linked", "plain"}) {
    auto refused_bind = bind(name);
    ASSERT_FALSE(refused_bind) << name;
    EXPECT_EQ(refused_bind.error(), (home_.path() / name).string() + " isn't a private folder");
  }
  EXPECT_EQ(::lstat((home_.path() / "real").c_str(), &st), 0);

  // A folder that can't be created names itself.
  auto blocked = bind("plain/sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().rfind((home_.path() / "plain/sub").string() + ": ", 0), 0u) << blocked.error();

  if (::getuid() == 0) {
    fs::create_directories(home_.path() / "theirs");
    ::chmod((home_.path() / "theirs").c_str(), 0700);
    ASSERT_EQ(::chown((home_.path() / "theirs").c_str(), 65534, 65534), 0);
    auto foreign = bind("theirs");
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), (home_.path() / "theirs").string() + " isn't a private folder");
  }
}

TEST_F(HookSocketTest, LongHomeFoldersMoveToTmp) {
  // A folder path of 81 bytes stays in the home folder; 82 bytes moves to /tmp.
  const std::string name = "cursor-hooks";
  for (std::size_t length : {81u, 82u}) {
    std::size_t base = home_.path().string().size() + 1;  // "/" before the padding
    ASSERT_LT(base + 1 + name.size(), length);
    fs::path home = home_.path() / std::string(length - base - 1 - name.size(), 'h');
    ASSERT_EQ((home / name).string().size(), length);
    test::EnvGuard env("TOVIX_HOME", home.string());
    auto socket = bind(name);
    ASSERT_TRUE(socket) << socket.error();
    fs::path expected = length == 81 ? home / name : fs::path("/tmp/tovix-hooks-" + std::to_string(::getuid()));
    EXPECT_EQ(socket->path().parent_path(), expected);
  }
}

// One connection of a stand-in daemon: reads the request line, then answers
// `head`, `fill` bytes of "x" and `tail`, and stops early when the command
// hangs up.
class StreamingDaemon {
 public:
  StreamingDaemon(const fs::path& path, std::string head, std::uint64_t fill, std::string tail) : path_(path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    thread_ = std::thread([this, head = std::move(head), fill, tail = std::move(tail)] {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      char c;
      while (::recv(fd, &c, 1, 0) == 1 && c != '\n') received_.push_back(c);
      const std::string chunk(1 << 20, 'x');
      auto send_all = [&](std::string_view bytes) {
        while (!bytes.empty()) {
          const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
          if (n <= 0) return false;
          sent_ += static_cast<std::uint64_t>(n);
          bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
      };
      bool open = send_all(head);
      for (std::uint64_t left = fill; open && left > 0;) {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        open = send_all(std::string_view(chunk).substr(0, size));
        left -= size;
      }
      if (open) send_all(tail);
      ::close(fd);
    });
  }
  ~StreamingDaemon() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  // The request line.
  std::string received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }
  // What went out before the command hung up (or all of it).
  std::uint64_t sent() {
    if (thread_.joinable()) thread_.join();
    return sent_;
  }

 private:
  fs::path path_;
  int listener_ = -1;
  std::thread thread_;
  std::uint64_t sent_ = 0;
  std::string received_;
};

TEST(HookClient, AnswersThatCantBeUsedAreRefused) {
  const test::TempDir dir("tovix-hook-client");
  const fs::path path = dir.path() / "d.sock";
  const HookReply unreachable = refused("preToolUse", agents::kHookUnreachable);
  struct Case {
    std::string answer;  // then the daemon closes
    HookReply expected;
  } cases[] = {
      {"", unreachable},
      {"{\"exit\":2.0,\"output\":{}}\n", unreachable},
      {"{\"output\":{}}\n", unreachable},
      {"{\"exit\":9223372036854775808}\n", unreachable},
      {"[0]\n", unreachable},
      {"\xff\n", unreachable},
      {"{\"exit\":-1,\"output\":[1]}\n", HookReply{*json::parse("[1]"), -1}},
      {"{\"exit\":4294967297}\n", HookReply{Value(nullptr), 1}},  // narrowed to 32 bits
      {"{\"exit\":0,\"output\":{\"permission\":\"allow\"}}", HookReply{Value{{"permission", "allow"}}, 0}},
  };
  for (const auto& c : cases) {
    StreamingDaemon daemon(path, c.answer, 0, "");
    EXPECT_EQ(agents::hook_client_request(path, "s3cret", "preToolUse", "{\"a\":1}", cursor_hook_refusal),
              c.expected)
        << c.answer;
    EXPECT_EQ(daemon.received(), R"({"event":"preToolUse","input":{"a":1},"secret":"s3cret"})");
  }
}


// The answer is one line like every other: at most 16 MiB with its line end. A
// daemon that streams without one is refused at the limit, not read to its end.
TEST(HookClient, AnAnswerPastTheLineLimitIsRefusedThere) {
  const test::TempDir dir("tovix-hook-client");
  const fs::path path = dir.path() / "d.sock";
  const std::string head = R"({"exit":0,"output":")", tail = "\"}\n";
  const std::uint64_t fits = transport::kMaxLineBytes - head.size() - tail.size();
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  constexpr std::uint64_t kSlack = 4 << 20;  // what the socket buffers held besides what was read
  const HookReply unreachable = refused("preToolUse", agents::kHookUnreachable);
  struct Case {
    const char* name;
    std::uint64_t fill;
    std::string tail;
    std::optional<HookReply> expected;  // none: the refusal
    std::uint64_t most_sent;
  };
  const std::vector<Case> cases = {
      {"a line of 16 MiB", fits, tail, HookReply{Value(std::string(fits, 'x')), 0}, transport::kMaxLineBytes},
      {"a byte more", fits + 1, tail, std::nullopt, transport::kMaxLineBytes + 1},
      {"1 GiB without a line end", kGiB, "", std::nullopt, transport::kMaxLineBytes + kSlack},
  };
  for (const auto& c : cases) {
    StreamingDaemon daemon(path, head, c.fill, c.tail);
    auto answer = std::async(std::launch::async, [&] {
      return agents::hook_client_request(path, "s3cret", "preToolUse", "{}", cursor_hook_refusal);
    });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << c.name << ": the command didn't answer within 60 s";
    EXPECT_TRUE(answer.get() == c.expected.value_or(unreachable)) << c.name;
    EXPECT_LE(daemon.sent(), c.most_sent) << c.name << ": the command read past the limit";
  }
}

TEST(HookRefusals, EachAgentDeniesItsPreToolEventOnly) {
  EXPECT_EQ(cursor_hook_refusal("preToolUse", "No."),
            (HookReply{Value{{"agent_message", "The user declined this action. Don't retry it another way."},
                             {"permission", "deny"},
                             {"user_message", "No."}},
                       0}));
  EXPECT_EQ(cursor_hook_refusal("PreToolUse", "No."), (HookReply{Value::object(), 2}));
  EXPECT_EQ(antigravity::antigravity_refusal_reply("PreToolUse", "No."),
            (HookReply{Value{{"decision", "deny"}, {"reason", "No. Don't retry it another way."}}, 0}));
  EXPECT_EQ(antigravity::antigravity_refusal_reply("preToolUse", "No."), (HookReply{Value::object(), 2}));
  EXPECT_EQ(antigravity::antigravity_allow_reply(), (HookReply{Value{{"decision", "allow"}}, 0}));
  EXPECT_EQ(cursor::cursor_hook_allow(), (HookReply{Value{{"permission", "allow"}}, 0}));
}

}  // namespace
