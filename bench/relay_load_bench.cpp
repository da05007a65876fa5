// Load on the relay server (the built tovix-relay, a process of its own):
// many authenticated clients, each with its own key, and pairs of them
// exchanging 1 KB datagrams. Each figure has a baseline measured in the same
// run, on the same cores:
//   memory per idle client    the same number of bare TLS connections held by
//                             a minimal OpenSSL server (a child of this bench)
//   connecting all at once    the same number of bare TLS handshakes with it
//   CPU per datagram, rate    a plain UDP echo server (a child of this bench)
// The relay's CPU time comes from /proc (every thread's schedstat), its
// memory from VmRSS.
//
//   bench_relay_load_bench [--clients=1000,10000] [--threads=1,2,4]
//       [--idle-seconds=30] [--rate=5000] [--seconds=5] [--pairs=500]
//       [--relay-cpus=0,1,2,3] [--client-cpus=4,5,6,7] [--client-threads=4]
//       [--no-over-cap] [--relay-bin=PATH]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/keys.h"
#include "relay/protocol.h"
#include "support/relay_tls.h"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace proto = tovix::endpoint::relay_proto;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using asio::use_awaitable;

// Both the relay's datagrams and the UDP baseline carry payloads of this size, so the two
// per-datagram figures compare like with like.
constexpr std::size_t kPayload = 1024;

// ---- options -----------------------------------------------------------------

std::vector<int> parse_list(std::string_view text) {
  // Splits on commas and skips empty items, so "1,,4" gives {1, 4}. An item that is not a number
  // makes std::stoi throw.
  std::vector<int> out;
  std::stringstream ss{std::string(text)};
  std::string item;
  while (std::getline(ss, item, ','))
    if (!item.empty()) out.push_back(std::stoi(item));
  return out;
}

// Defaults for the command-line options; main overrides each field from a matching --name=value
// argument. An empty cpu list means no pinning.
struct Options {
  std::vector<int> clients{1000, 10000};
  std::vector<int> threads{1, 2, 4};
  int idle_seconds = 30;
  int rate = 5000;     // datagrams per second, paced
  int seconds = 5;     // of each datagram measurement
  int pairs = 500;     // exchanging datagrams
  // measure_rate puts this many datagrams in flight per paired client; the UDP baseline there
  // keeps four times as many in flight from its single socket.
  int window = 16;     // datagrams in flight per client when saturating
  int client_threads = 4;
  std::vector<int> relay_cpus, client_cpus;
  bool over_cap = true;
  std::string relay_bin = TOVIX_RELAY_BIN;
};

// With pid 0, sched_setaffinity applies to the calling thread. In a forked child that is the whole
// process, and the mask carries over execv. An empty list leaves affinity alone, and a failed call
// is ignored.
void pin(const std::vector<int>& cpus) {
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

// ---- child processes -----------------------------------------------------------

struct Child {
  // -1 means no live child, so stop() returns at once on a second call or after a failed fork.
  pid_t pid = -1;
  int in = -1;   // its standard input: closing it ends the baselines
  int out = -1;  // its standard output
  // The constructor keeps reading lines until one starts with "listening on"; port() parses the
  // number after its last colon.
  std::string first_line;  // "listening on ..."
  std::vector<std::string> before;  // lines before it (warnings)

  // `nofile`: its descriptor limit, when not 0. Its standard error goes to
  // the same pipe as its output.
  Child(const std::vector<std::string>& argv, const std::vector<int>& cpus, rlim_t nofile = 0) {
    // `to` feeds the child's standard input and `from` carries both its standard output and its
    // standard error back here.
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) throw std::runtime_error("pipe failed");
    pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    // In the child, the cpu mask and descriptor limit are set before execv so that they hold for
    // the program that runs.
    if (pid == 0) {
      pin(cpus);
      if (nofile) {
        rlimit r{nofile, nofile};
        ::setrlimit(RLIMIT_NOFILE, &r);
      }
      ::dup2(to[0], 0);
      ::dup2(from[1], 1);
      ::dup2(from[1], 2);
      // All four original pipe ends are closed, leaving only descriptors 0–2. If the child kept
      // the write end of its own stdin pipe, it would never see end-of-file when the parent closes
      // `in`, and the baselines would never exit.
      for (int fd : {to[0], to[1], from[0], from[1]}) ::close(fd);
      // execv does no PATH search, so argv[0] must be a usable path. It is both the program that
      // runs and its first argument.
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      ::execv(a[0], a.data());
      ::_exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    in = to[1];
    // The constructor then blocks until the child prints its "listening on" line, keeping earlier
    // lines in `before`. If the child exits or stays silent for 30 s, read_line throws out of the
    // constructor.
    out = from[0];
    while (!(first_line = read_line(30'000)).starts_with("listening on")) before.push_back(first_line);
  }
  ~Child() { stop(); }

  // Reads one byte at a time so nothing past the newline leaves the pipe, and later output stays
  // for the next call. The timeout is one deadline for the whole line. A read that returns 0 means
  // the child exited, and the partial line goes into the error.
  std::string read_line(int timeout_ms) {
    std::string line;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      pollfd p{out, POLLIN, 0};
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left <= 0 || ::poll(&p, 1, left) <= 0) throw std::runtime_error("child: no line in time");
      char c;
      if (::read(out, &c, 1) != 1) throw std::runtime_error("child ended: " + line);
      if (c == '\n') return line;
      line += c;
    }
  }

  unsigned short port() const {
    auto colon = first_line.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("no port in: " + first_line);
    return static_cast<unsigned short>(std::stoi(first_line.substr(colon + 1)));
  }

  // Sends SIGTERM and also closes stdin, whose end-of-file is how the baseline servers notice they
  // should exit. It waits up to 300 × 10 ms = 3 s, then sends SIGKILL and waits without a limit.
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::close(in);
    int status = 0;
    for (int i = 0; i < 300 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    ::close(out);
    pid = -1;
  }

  // CPU time of every thread so far, in seconds.
  double cpu() const {
    double total = 0;
    std::error_code ec;
    for (auto& t : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
      std::ifstream f(t.path() / "schedstat");
      unsigned long long ns = 0;
      if (f >> ns) total += static_cast<double>(ns) / 1e9;
    }
    return total;
  }

  // Resident memory in bytes.
  double rss() const {
    // VmRSS is reported in kB. For example, "VmRSS:   12345 kB": stod skips the leading spaces and
    // stops at " kB", giving 12345 × 1024 bytes. With no such line the result is 0.
    std::ifstream f(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(f, line))
      if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) * 1024;
    return 0;
  }
};

// ---- baseline: a minimal OpenSSL server holding bare TLS connections ---------

int serve_tls(const std::string& cert, const std::string& key) {
  // Runs in a child started as "--serve-tls cert key". It completes handshakes, reads and discards
  // application data, and never writes data of its own. If setup fails it returns 1 before
  // printing, so Child's read_line throws "child ended".
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
    return 1;
  // The listening socket is non-blocking so the accept loop below can drain every pending
  // connection until accept4 fails with nothing left.
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays 0, so bind picks a free one; getsockname then reads it back for the "listening
  // on" line.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 4096) != 0) return 1;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &alen);
  std::printf("listening on 127.0.0.1:%d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  int ep = ::epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = ls;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
  // Standard input is watched too. End-of-file there makes it readable, which ends the server when
  // the bench closes the pipe.
  ev.data.fd = 0;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, 0, &ev);
  std::map<int, SSL*> conns;
  std::vector<epoll_event> evs(256);
  // 16384 bytes is the largest plaintext a single TLS record carries, so one SSL_read never needs
  // a bigger buffer.
  char buf[16384];
  for (;;) {
    int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), -1);
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      if (fd == 0) return 0;  // the bench is done
      if (fd == ls) {
        // Accepts until accept4 fails with no more pending connections. Each socket gets its own
        // SSL object in server mode and is watched for input.
        for (;;) {
          int c = ::accept4(ls, nullptr, nullptr, SOCK_NONBLOCK);
          if (c < 0) break;
          SSL* s = SSL_new(ctx);
          SSL_set_fd(s, c);
          SSL_set_accept_state(s);
          conns[c] = s;
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      SSL* s = it->second;
      bool gone = false;
      // The handshake advances by one step per readable event. WANT_READ or WANT_WRITE keeps the
      // connection; any other error drops it.
      if (!SSL_is_init_finished(s)) {
        int r = SSL_do_handshake(s);
        if (r != 1) {
          int e = SSL_get_error(s, r);
          gone = e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
        }
      }
      // Once the handshake is done, reads until OpenSSL wants more input, throwing the data away.
      // A closed connection or any other error marks it gone.
      while (!gone && SSL_is_init_finished(s)) {
        int r = SSL_read(s, buf, sizeof buf);
        if (r > 0) continue;
        int e = SSL_get_error(s, r);
        gone = e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
        break;
      }
      // Clears the thread's OpenSSL error queue so a leftover entry cannot change what
      // SSL_get_error reports for the next connection.
      ERR_clear_error();
      // Closing the socket also removes it from the epoll set; the map entry is erased so the
      // descriptor number can be reused.
      if (gone) {
        SSL_free(s);
        ::close(fd);
        conns.erase(it);
      }
    }
  }
}

// ---- baseline: a plain UDP echo -------------------------------------------------

int serve_udp_echo() {
  // The datagram baseline, run as "--serve-udp-echo": each datagram goes straight back to its
  // sender.
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  // 8 << 20 is 8 MiB of receive buffer, so bursts are not dropped while the echo catches up. The
  // kernel may cap the value it grants.
  int big = 8 << 20;
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &alen);
  std::printf("listening on 127.0.0.1:%d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  char buf[65536];
  // Entry 0 is stdin and entry 1 the socket. A failed poll, for example one interrupted by a
  // signal, is simply retried.
  pollfd p[2] = {{0, POLLIN, 0}, {s, POLLIN, 0}};
  for (;;) {
    if (::poll(p, 2, -1) < 0) continue;
    // Any event on stdin, including the hang-up when the pipe closes, ends the server.
    if (p[0].revents) return 0;
    // Drains the socket without blocking until it is empty. sendto's result is ignored, so an echo
    // that cannot be sent is lost.
    for (;;) {
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      auto n = ::recvfrom(s, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 0) break;
      ::sendto(s, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }
}

// ---- the load client -------------------------------------------------------------

// WebSocket frames by hand: a client masks (with a zero key, which leaves the
// payload as it is); the server doesn't.
void put_frame(std::string& out, std::uint8_t opcode, std::string_view payload) {
  // 0x80 sets FIN, so each message is one unfragmented frame. Opcode 2 is binary, 9 ping and 0xA
  // pong.
  out.push_back(static_cast<char>(0x80 | opcode));
  std::size_t n = payload.size();
  // The mask bit 0x80 is always set, as client frames require. Lengths under 126 fit in 7 bits; up
  // to 65535 follow marker 126 as 16 bits big-endian, so 1024 gives 0xFE 0x04 0x00; anything
  // larger follows marker 127 as 64 bits.
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
  // The four masking-key bytes come after the length and before the payload.
  out.append(4, '\0');
  out.append(payload);
}

// `payload` views the buffer handed to next_frame, so it is only valid until that buffer changes.
// Callers therefore use it before erasing the frame's bytes.
struct Frame {
  std::uint8_t opcode = 0;
  std::string_view payload;
  std::size_t size = 0;  // of the whole frame
};

// Returns nullopt until `in` holds a whole frame, so callers read more and try again. Only the low
// four opcode bits are kept, and FIN and fragments are not looked at. For example, 0x82 0x7E 0x04
// 0x00 followed by 1024 bytes gives opcode 2, payload at offset 4, size 1028.
std::optional<Frame> next_frame(std::string_view in) {
  if (in.size() < 2) return std::nullopt;
  auto b0 = static_cast<std::uint8_t>(in[0]), b1 = static_cast<std::uint8_t>(in[1]);
  std::size_t pos = 2, n = b1 & 0x7f;
  if (n == 126) {
    if (in.size() < 4) return std::nullopt;
    n = (static_cast<std::size_t>(static_cast<std::uint8_t>(in[2])) << 8) | static_cast<std::uint8_t>(in[3]);
    pos = 4;
  } else if (n == 127) {
    if (in.size() < 10) return std::nullopt;
    n = 0;
    for (int i = 0; i < 8; ++i) n = (n << 8) | static_cast<std::uint8_t>(in[2 + i]);
    pos = 10;
  }
  if (b1 & 0x80) pos += 4;  // servers don't mask; tolerate it anyway
  if (in.size() < pos + n) return std::nullopt;
  return Frame{static_cast<std::uint8_t>(b0 & 0x0f), in.substr(pos, n), pos + n};
}

// Stored as an int in Counters::mode. Only echo makes a client answer each datagram it receives
// with one to its partner; idle and paced send no replies.
enum class Mode { idle, paced, echo };

// Atomic because the client threads update these while the main thread polls and prints them.
// refused_503 counts a subset of failed, and closed counts close frames received after
// authentication.
struct Counters {
  std::atomic<int> connected{0}, failed{0}, refused_503{0}, closed{0};
  std::atomic<long long> received{0};
  std::atomic<int> mode{0};
};

struct Host;

// One relay connection. send, flush and its coroutine run on its io_context, which has a single
// thread, so the write queue has no lock; paced and on_each_thread reach it through asio::post.
struct Client : std::enable_shared_from_this<Client> {
  Client(asio::io_context& io, ssl::context& ctx, Host& h, int index);
  ssl::stream<tcp::socket> s;
  Host& host;
  int index;
  proto::Key key{};
  std::optional<tovix::core::SecretKey> secret;
  proto::Key peer{};  // its partner's key, when it has one
  bool has_peer = false;
  bool in = false;    // authenticated
  // Set on a write error, a close frame or an exception. flush writes nothing more once it is set,
  // and keepalive skips the client.
  bool dead = false;
  std::string rd;     // bytes read, not handled yet
  // `out` collects frames queued while a write is in flight; `writing` holds the bytes of that
  // write, which must stay unchanged until it completes.
  std::string out, writing;
  bool busy = false;
  // Updated on every write start, so keepalive pings only clients that have sent nothing for 15 s.
  Clock::time_point last_sent = Clock::now();

  // When a write is outstanding, the bytes wait in `out` and the completion handler's flush sends
  // them, which keeps frames in order.
  void send(std::string_view frame_bytes) {
    out.append(frame_bytes);
    if (!busy) flush();
  }
  void flush() {
    if (out.empty() || dead) {
      busy = false;
      return;
    }
    busy = true;
    // After the swap, `writing` holds the queued bytes and `out` holds the previous write's bytes,
    // which clear() empties while keeping the capacity.
    writing.swap(out);
    out.clear();
    last_sent = Clock::now();
    // The handler holds a shared_ptr so the Client outlives the write. On success it flushes
    // again, sending whatever queued meanwhile or clearing busy when nothing did.
    asio::async_write(s, asio::buffer(writing), [self = shared_from_this()](auto ec, std::size_t) {
      if (ec) {
        self->dead = true;
        return;
      }
      self->flush();
    });
  }
  // One DATAGRAM message of kPayload bytes to its partner (made once).
  std::string datagram_frame;
  // The frame is built on the first call from the current `peer`, so make_pairs must run before
  // any datagram is sent; a later change of partner would not reach the cached frame.
  void send_datagram() {
    if (datagram_frame.empty()) put_frame(datagram_frame, 2, proto::encode_datagram(peer, std::string(kPayload, 'd')));
    send(datagram_frame);
  }
};

// The load generator: client_threads io_contexts, each run by its own pinned thread, with client i
// placed on context i mod client_threads.
struct Host {
  Options opt;
  std::string host_header;
  tcp::endpoint relay;
  bool bare_tls = false;  // the baseline: a TLS handshake and nothing else
  Counters c;
  std::vector<std::unique_ptr<asio::io_context>> ios;
  // Work guards stop each run() from returning while its context has no work queued yet.
  std::vector<std::optional<asio::executor_work_guard<asio::io_context::executor_type>>> guards;
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<Client>> clients;
  std::unique_ptr<ssl::context> ctx;

  // Concurrency hint 1 matches one thread per context. verify_none skips checking the server's
  // certificate. SSL_MODE_RELEASE_BUFFERS frees each idle connection's buffers, keeping this
  // process small with thousands of clients open.
  explicit Host(const Options& o) : opt(o) {
    ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
    ctx->set_verify_mode(ssl::verify_none);
    SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    for (int i = 0; i < o.client_threads; ++i) {
      ios.push_back(std::make_unique<asio::io_context>(1));
      guards.emplace_back(ios.back()->get_executor());
    }
    for (int i = 0; i < o.client_threads; ++i)
      threads.emplace_back([this, i] {
        pin(opt.client_cpus);
        ios[static_cast<size_t>(i)]->run();
      });
  }
  // The clients' connections close with the io_contexts, after their threads.
  ~Host() {
    for (auto& io : ios) io->stop();
    for (auto& t : threads) t.join();
    clients.clear();
  }

  // With 4 threads, client 10 goes to context 2. keepalive and on_each_thread step through clients
  // t, t + 4, … so that they touch each client on its own thread.
  asio::io_context& io_for(int i) { return *ios[static_cast<std::size_t>(i) % ios.size()]; }
};

Client::Client(asio::io_context& io, ssl::context& ctx, Host& h, int i) : s(io, ctx), host(h), index(i) {
  // The seed's first bytes hold the client's index, so every index gets its own seed and thus its
  // own key pair.
  std::array<std::uint8_t, 32> seed{};
  std::memcpy(seed.data(), &i, sizeof i);
  seed[31] = 0x5a;
  secret.emplace(seed);
  auto pk = secret->public_key();
  // The public key's bytes become the key this client presents in its HELLO and that its partner
  // addresses datagrams to.
  std::memcpy(key.data(), pk.bytes().data(), key.size());
}

// One read of up to 8192 bytes, appended to rd. An error or end of stream throws through
// use_awaitable, which ends run_client in its catch.
asio::awaitable<void> read_more(Client& c) {
  char buf[8192];
  auto n = co_await c.s.async_read_some(asio::buffer(buf), use_awaitable);
  c.rd.append(buf, n);
}

// TCP connect, TLS handshake, then either holding a bare connection or upgrading to the batch
// WebSocket protocol. It then signs the relay's CHALLENGE nonce in a HELLO, waits for WELCOME, and
// serves frames until close or error.
asio::awaitable<void> run_client(std::shared_ptr<Client> c) {
  Host& h = c->host;
  try {
    co_await c->s.lowest_layer().async_connect(h.relay, use_awaitable);
    // Disabling Nagle sends small frames such as pongs and datagrams at once instead of holding
    // them back.
    c->s.lowest_layer().set_option(tcp::no_delay(true));
    co_await c->s.async_handshake(ssl::stream_base::client, use_awaitable);
    if (h.bare_tls) {
      c->in = true;
      ++h.c.connected;
      // Held open until the end; whatever comes is read and dropped.
      for (;;) {
        co_await read_more(*c);
        c->rd.clear();
      }
    }
    // The same host_header is also used, through canonical_host, in the text signed for HELLO
    // below.
    std::string req = "GET / HTTP/1.1\r\nHost: " + h.host_header +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Protocol: " +
                      std::string(proto::kBatchProtocol) + "\r\n\r\n";
    co_await asio::async_write(c->s, asio::buffer(req), use_awaitable);
    // Reads until the blank line ending the HTTP headers. Bytes after it, possibly the first
    // frame, stay in rd.
    std::size_t end;
    while ((end = c->rd.find("\r\n\r\n")) == std::string::npos) co_await read_more(*c);
    if (!c->rd.starts_with("HTTP/1.1 101")) {
      if (c->rd.starts_with("HTTP/1.1 503")) ++h.c.refused_503;
      throw std::runtime_error("upgrade refused");
    }
    // Drops the response headers and their terminating blank line (end + 4), leaving rd at the
    // first frame.
    c->rd.erase(0, end + 4);
    std::optional<Frame> f;
    while (!(f = next_frame(c->rd))) co_await read_more(*c);
    // The challenge is decoded before its bytes are erased, since f->payload points into rd.
    auto ch = proto::decode_challenge(f->payload);
    if (!ch) throw std::runtime_error("no CHALLENGE");
    c->rd.erase(0, f->size);
    proto::Hello hello;
    hello.key = c->key;
    auto sig = c->secret->sign(proto::auth_text(proto::canonical_host(h.host_header), ch->nonce));
    std::memcpy(hello.signature.data(), sig.data(), hello.signature.size());
    std::string hf;
    put_frame(hf, 2, proto::encode_hello(hello));
    co_await asio::async_write(c->s, asio::buffer(hf), use_awaitable);
    while (!(f = next_frame(c->rd))) co_await read_more(*c);
    // Only the message type is checked here, so the WELCOME's contents are ignored.
    if (proto::frame_type(f->payload) != proto::Type::welcome) throw std::runtime_error("no WELCOME");
    c->rd.erase(0, f->size);
    c->in = true;
    ++h.c.connected;
    // Handles every whole frame from `pos` on, then erases the consumed prefix once. A partial
    // frame at the end stays for the next read.
    for (;;) {
      std::size_t pos = 0;
      long long got = 0;
      while (auto fr = next_frame(std::string_view(c->rd).substr(pos))) {
        pos += fr->size;
        if (fr->opcode == 0x9) {  // ping: pong
          std::string pong;
          put_frame(pong, 0xA, fr->payload);
          c->send(pong);
        } else if (fr->opcode == 0x8) {
          ++h.c.closed;
          c->dead = true;
          co_return;
        } else if (fr->opcode == 0x2) {
          proto::for_each_datagram(fr->payload, [&](const proto::Key&, std::string_view) { ++got; });
        }
      }
      c->rd.erase(0, pos);
      // The shared counter is updated once per read rather than once per datagram. In echo mode
      // each datagram received sends one back, so a fixed number keeps circulating between
      // partners.
      if (got) {
        h.c.received += got;
        if (static_cast<Mode>(h.c.mode.load()) == Mode::echo && c->has_peer)
          for (long long i = 0; i < got; ++i) c->send_datagram();
      }
      co_await read_more(*c);
    }
  } catch (const std::exception&) {
    // Only clients that never got in count as failed; later errors just mark the client dead.
    if (!c->in) ++h.c.failed;
    c->dead = true;
  }
}

// Pings every client that has sent nothing for 15 s, as a relay link does
// (half its idle timeout).
asio::awaitable<void> keepalive(Host& h, int thread) {
  // One per io_context, walking only that context's clients on their own thread. It checks once a
  // second, and a timer error such as cancellation ends it. Bare TLS connections are never pinged.
  asio::steady_timer t(h.io_for(thread));
  for (;;) {
    t.expires_after(std::chrono::seconds(1));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    auto now = Clock::now();
    for (std::size_t i = static_cast<std::size_t>(thread); i < h.clients.size(); i += h.ios.size()) {
      auto& c = h.clients[i];
      if (c->in && !c->dead && !h.bare_tls && now - c->last_sent >= std::chrono::seconds(15)) {
        std::string ping;
        put_frame(ping, 0x9, "");
        c->send(ping);
      }
    }
  }
}

// Starts `n` clients at once; waits until each is in or has failed.
double connect_all(Host& h, int n, std::chrono::seconds limit) {
  // Creates all n clients before spawning any, so the clients vector stays fixed while the threads
  // use it. Each Host here calls this once, so it starts one keepalive per thread.
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto c = std::make_shared<Client>(h.io_for(i), *h.ctx, h, i);
    h.clients.push_back(c);
  }
  for (int i = 0; i < n; ++i) asio::co_spawn(h.io_for(i), run_client(h.clients[static_cast<size_t>(i)]), asio::detached);
  for (int t = 0; t < static_cast<int>(h.ios.size()); ++t) asio::co_spawn(h.io_for(t), keepalive(h, t), asio::detached);
  // Polls every 2 ms until every client is in or failed, or the limit passes. Clients still
  // pending then count as neither, which callers report as unanswered.
  while (h.c.connected + h.c.failed < n && Clock::now() - t0 < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Pairs clients 2i and 2i+1 (for the first `pairs` pairs).
void make_pairs(Host& h, int pairs) {
  // With 1000 clients and pairs = 500, i runs 0, 2, …, 998 for 500 pairs. With fewer clients it
  // stops at the last whole pair, and an odd last client stays unpaired.
  for (int i = 0; i + 1 < static_cast<int>(h.clients.size()) && i / 2 < pairs; i += 2) {
    auto& a = h.clients[static_cast<size_t>(i)];
    auto& b = h.clients[static_cast<size_t>(i + 1)];
    a->peer = b->key, b->peer = a->key;
    a->has_peer = b->has_peer = true;
  }
}

template <class F>
void on_each_thread(Host& h, F f) {
  for (int t = 0; t < static_cast<int>(h.ios.size()); ++t)
    asio::post(h.io_for(t), [&h, t, f] {
      for (std::size_t i = static_cast<std::size_t>(t); i < h.clients.size(); i += h.ios.size()) f(*h.clients[i]);
    });
}

// Sends `rate` datagrams a second, spread over the pairs' first members, for
// `seconds`; datagrams received while it runs.
long long paced(Host& h, int rate, int seconds) {
  // Paced mode stops receivers from answering, so each datagram counts once. Senders are the
  // even-indexed, authenticated members of the pairs.
  h.c.mode = static_cast<int>(Mode::paced);
  std::vector<Client*> senders;
  for (auto& c : h.clients)
    if (c->has_peer && c->index % 2 == 0 && c->in) senders.push_back(c.get());
  if (senders.empty()) return 0;
  long long before = h.c.received;
  auto t0 = Clock::now();
  long long sent = 0;
  std::size_t next = 0;
  while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
    double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    // At rate 5000 and 10.5 ms elapsed, 52 are due; the inner loop catches up to that, then the
    // thread sleeps 0.5 ms. Senders take turns round-robin.
    long long due = static_cast<long long>(elapsed * rate);
    for (; sent < due; ++sent) {
      Client* c = senders[next++ % senders.size()];
      // Posting to the client's executor runs send_datagram on the thread that owns its write
      // queue.
      asio::post(c->s.get_executor(), [c] { c->send_datagram(); });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last ones arrive
  return h.c.received - before;
}

// ---- UDP echo baseline client -----------------------------------------------------

struct UdpClient {
  // A connected UDP socket needs no address on send or recv and only receives datagrams from the
  // echo server's port.
  int s;
  sockaddr_in to{};
  explicit UdpClient(unsigned short port) {
    s = ::socket(AF_INET, SOCK_DGRAM, 0);
    int big = 8 << 20;
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ~UdpClient() { ::close(s); }
  // Paced like paced(); echoes received.
  long long paced(int rate, int seconds) {
    // A receiver thread counts echoes while this thread paces sends exactly as the relay's paced()
    // does. Its 50 ms poll timeout lets it notice `done`; failed sends are ignored.
    std::atomic<bool> done{false};
    std::atomic<long long> got{0};
    std::thread rx([&] {
      char buf[65536];
      pollfd p{s, POLLIN, 0};
      while (!done) {
        if (::poll(&p, 1, 50) <= 0) continue;
        while (::recv(s, buf, sizeof buf, MSG_DONTWAIT) > 0) ++got;
      }
    });
    std::string payload(kPayload, 'u');
    auto t0 = Clock::now();
    long long sent = 0;
    while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
      double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
      for (long long due = static_cast<long long>(elapsed * rate); sent < due; ++sent)
        (void)::send(s, payload.data(), payload.size(), 0);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    done = true;
    rx.join();
    return got;
  }
  // Keeps `window` datagrams in flight; echoes a second for `seconds`.
  double saturate(int window, int seconds) {
    // Starts with `window` datagrams; each echo received sends one more, keeping about `window` in
    // flight. If 100 ms pass with nothing back, another window is sent to refill losses. The
    // result is echoes per second of elapsed time.
    std::string payload(kPayload, 'u');
    char buf[65536];
    for (int i = 0; i < window; ++i) (void)::send(s, payload.data(), payload.size(), 0);
    long long got = 0;
    auto t0 = Clock::now();
    pollfd p{s, POLLIN, 0};
    while (Clock::now() - t0 < std::chrono::seconds(seconds)) {
      if (::poll(&p, 1, 100) <= 0) {
        for (int i = 0; i < window; ++i) (void)::send(s, payload.data(), payload.size(), 0);
        continue;
      }
      while (::recv(s, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        ++got;
        (void)::send(s, payload.data(), payload.size(), 0);
      }
    }
    return static_cast<double>(got) / std::chrono::duration<double>(Clock::now() - t0).count();
  }
};

// ---- the measurements ------------------------------------------------------------

std::string self_exe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Port 0 lets the relay pick a free port, which it reports in the "listening on" line that Child
// reads. A non-zero `nofile` sets only the relay's descriptor limit.
std::unique_ptr<Child> start_relay(const Options& o, int threads, int max_clients, const std::vector<int>& cpus,
                                   rlim_t nofile = 0) {
  const auto& tls = tovix::test::relay_tls_files();
  std::vector<std::string> argv = {o.relay_bin, "--listen", "127.0.0.1:0", "--cert", tls.cert,
                                   "--key", tls.key, "--max-clients", std::to_string(max_clients),
                                   "--threads", std::to_string(threads)};
  return std::make_unique<Child>(argv, cpus, nofile);
}

// Takes the first n cpus, or all of them if there are fewer: {0,1,2,3} with n = 2 gives {0,1}. An
// empty list stays empty, meaning no pinning.
std::vector<int> first_cpus(const std::vector<int>& cpus, int n) {
  if (cpus.empty()) return {};
  return std::vector<int>(cpus.begin(), cpus.begin() + std::min<std::size_t>(cpus.size(), static_cast<std::size_t>(n)));
}

std::string kb(double bytes) { return fmt::format("{:.1f} KB", bytes / 1024); }
// Shows "-" when the baseline is not positive, so there is no division by zero: a = 12, b = 8
// gives "1.50×".
std::string ratio(double a, double b) { return b > 0 ? fmt::format("{:.2f}×", a / b) : "-"; }
std::string us(double s) { return fmt::format("{:.1f} µs", s * 1e6); }
std::string ms(double s) { return fmt::format("{:.2f} ms", s * 1e3); }

// One table row; the goal column is printed as given and never compared with the figure.
struct Row {
  std::string what, relay, baseline, r, goal;
};

void print_rows(const std::string& title, const std::vector<Row>& rows) {
  fmt::print("\n{}\n\n| what | relay | baseline | ratio | goal |\n|---|---|---|---|---|\n", title);
  for (auto& r : rows) fmt::print("| {} | {} | {} | {} | {} |\n", r.what, r.relay, r.baseline, r.r, r.goal);
  std::fflush(stdout);
}

// A 2 s pause between phases before the server's RSS and CPU are read.
void settle() { std::this_thread::sleep_for(std::chrono::seconds(2)); }

// The baseline runs in its own scope, so its server and clients are gone before the relay starts
// on the same cpu. Host is declared after Child, so the clients close before the server stops.
void measure_n(const Options& o, int n) {
  const auto& tls = tovix::test::relay_tls_files();
  // The relay runs one thread here, so it gets only the first relay cpu, the same as the baseline
  // server.
  auto relay_cpus = first_cpus(o.relay_cpus, 1);
  std::vector<Row> rows;

  // Baseline: bare TLS connections held by a minimal OpenSSL server.
  double base_mem = 0, base_wall = 0, base_cpu = 0;
  {
    Child srv({self_exe(), "--serve-tls", tls.cert, tls.key}, relay_cpus);
    Host h(o);
    h.bare_tls = true;
    h.relay = tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port());
    settle();
    double rss0 = srv.rss(), cpu0 = srv.cpu();
    base_wall = connect_all(h, n, std::chrono::seconds(120));
    // CPU per connect divides by n, so failed attempts are included in the cost.
    base_cpu = (srv.cpu() - cpu0) / n;
    settle();
    base_mem = (srv.rss() - rss0) / h.c.connected;
    if (h.c.connected != n) fmt::print("baseline: only {} of {} connected\n", h.c.connected.load(), n);
  }

  // The relay.
  auto relay = start_relay(o, 1, n + 16, relay_cpus);
  // The relay's cap is n + 16 so that it refuses none of the n clients. The relay is declared
  // before h, so it outlives the clients.
  Host h(o);
  h.relay = tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay->port());
  h.host_header = fmt::format("127.0.0.1:{}", relay->port());
  settle();
  double rss0 = relay->rss(), cpu0 = relay->cpu();
  double wall = connect_all(h, n, std::chrono::seconds(180));
  double cpu_connect = (relay->cpu() - cpu0) / n;
  int in = h.c.connected;
  settle();
  // std::max(1, in) keeps the divisor at least 1 when no client got in.
  double mem = (relay->rss() - rss0) / std::max(1, in);
  double rss_total = relay->rss();
  rows.push_back({"memory per idle authenticated client", kb(mem), kb(base_mem) + " (bare TLS)", ratio(mem, base_mem),
                  "≤ 20 KB"});
  rows.push_back({fmt::format("relay RSS with {} clients", in), fmt::format("{:.0f} MB", rss_total / 1e6), "", "",
                  n >= 10000 ? "≤ 200 MB" : ""});
  rows.push_back({fmt::format("connecting {} at once (wall)", n),
                  fmt::format("{:.2f} s ({} in, {} failed)", wall, in, h.c.failed.load()),
                  fmt::format("{:.2f} s (bare TLS)", base_wall), ratio(wall, base_wall), n >= 10000 ? "≤ 5 s" : ""});
  rows.push_back({"relay CPU per connect", ms(cpu_connect), ms(base_cpu) + " (bare TLS)", ratio(cpu_connect, base_cpu), ""});

  // Idle: keepalives only.
  double c0 = relay->cpu();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.idle_seconds));
  // CPU seconds over wall seconds gives a share of one core: 0.3 s over 30 s is 1 %.
  double idle = (relay->cpu() - c0) / std::chrono::duration<double>(Clock::now() - t0).count();
  double mem_after_idle = (relay->rss() - rss0) / std::max(1, in);
  rows.push_back({fmt::format("idle CPU over {} s (keepalives only)", o.idle_seconds),
                  fmt::format("{:.2f} % of a core", idle * 100), "", "", "≤ 2 %"});
  rows.push_back({"memory per client after idling", kb(mem_after_idle), kb(base_mem) + " (bare TLS)",
                  ratio(mem_after_idle, base_mem), "≤ 20 KB"});
  // `closed` counts close frames since the clients connected; during this phase only keepalives
  // are sent.
  rows.push_back({"clients dropped while idle", std::to_string(h.c.closed.load()), "", "", "0"});

  // Datagrams at a fixed rate, 1 KB each, one per message.
  make_pairs(h, o.pairs);
  double cpu_dg = 0, base_dg = 0;
  {
    double d0 = relay->cpu();
    long long got = paced(h, o.rate, o.seconds);
    // Relay CPU is divided by datagrams received, not sent. When nothing arrived the figure is 0.
    cpu_dg = got ? (relay->cpu() - d0) / static_cast<double>(got) : 0;
    // The UDP echo runs only after the relay's measurement, pinned to the same cpu, while the
    // relay still holds its idle clients.
    Child echo({self_exe(), "--serve-udp-echo"}, relay_cpus);
    UdpClient u(echo.port());
    double e0 = echo.cpu();
    long long ugot = u.paced(o.rate, o.seconds);
    base_dg = ugot ? (echo.cpu() - e0) / static_cast<double>(ugot) : 0;
    rows.push_back({fmt::format("relay CPU per 1 KB datagram at {}/s ({} of {} through)", o.rate, got,
                                static_cast<long long>(o.rate) * o.seconds),
                    us(cpu_dg), us(base_dg) + " (UDP echo)", ratio(cpu_dg, base_dg), "≤ 20 µs"});
  }
  print_rows(fmt::format("N = {} (relay on cpus {}, clients on {})", n, fmt::join(relay_cpus, ","),
                         fmt::join(o.client_cpus, ",")),
             rows);

}

// What a client past the limits gets: over max_clients, and past the
// open-file limit when max_clients is above it.
void measure_limits(const Options& o) {
  // Both relays here run one thread on the first relay cpu. "Unanswered" means neither in nor
  // failed when connect_all's limit passes.
  auto relay_cpus = first_cpus(o.relay_cpus, 1);
  // Over max_clients: one more client than the relay takes.
  {
    Host extra(o);
    auto full = start_relay(o, 1, 2, relay_cpus);
    extra.relay = tcp::endpoint(asio::ip::make_address("127.0.0.1"), full->port());
    extra.host_header = fmt::format("127.0.0.1:{}", full->port());
    auto t = connect_all(extra, 3, std::chrono::seconds(30));
    fmt::print("\nover max_clients (2), 3 clients: {} in, {} refused ({} with HTTP 503), {} unanswered after {:.2f} s\n",
               extra.c.connected.load(), extra.c.failed.load(), extra.c.refused_503.load(),
               3 - extra.c.connected - extra.c.failed, t);
    // The open-file limit below max_clients: 256 descriptors, 1000 clients
    // asked for, 400 coming.
    Host more(o);
    // The descriptor limit applies only to this relay child. Any lines it printed before
    // "listening on" are shown.
    auto tight = start_relay(o, 1, 1000, relay_cpus, 256);
    for (auto& line : tight->before) fmt::print("relay with 256 descriptors said: {}\n", line);
    more.relay = tcp::endpoint(asio::ip::make_address("127.0.0.1"), tight->port());
    more.host_header = fmt::format("127.0.0.1:{}", tight->port());
    t = connect_all(more, 400, std::chrono::seconds(20));
    fmt::print("open-file limit 256, --max-clients 1000, 400 clients: {} in, {} refused ({} with HTTP 503), "
               "{} unanswered after {:.2f} s\n",
               more.c.connected.load(), more.c.failed.load(), more.c.refused_503.load(),
               400 - more.c.connected - more.c.failed, t);
  }
}

// The most datagrams a second the relay forwards with `threads` threads:
// pairs echo each other, `window` in flight per client.
void measure_rate(const Options& o) {
  // The UDP baseline is a single socket keeping window × 4 in flight. The relay is measured at
  // each thread count with pairs × 2 clients, each keeping `window` in flight.
  std::vector<Row> rows;
  double udp = 0;
  {
    Child echo({self_exe(), "--serve-udp-echo"}, first_cpus(o.relay_cpus, 1));
    UdpClient u(echo.port());
    udp = u.saturate(o.window * 4, o.seconds);
  }
  for (int threads : o.threads) {
    auto cpus = first_cpus(o.relay_cpus, threads);
    // The cap is pairs × 2 + 16, so that no client of the run is refused.
    auto relay = start_relay(o, threads, o.pairs * 2 + 16, cpus);
    Host h(o);
    h.relay = tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay->port());
    h.host_header = fmt::format("127.0.0.1:{}", relay->port());
    double cc0 = relay->cpu();
    double wall = connect_all(h, o.pairs * 2, std::chrono::seconds(60));
    double per_connect = (relay->cpu() - cc0) / (o.pairs * 2);
    make_pairs(h, o.pairs);
    // Echo mode is set before priming, so every datagram received from the start is answered and
    // the window keeps circulating.
    h.c.mode = static_cast<int>(Mode::echo);
    on_each_thread(h, [w = o.window](Client& c) {
      if (c.has_peer && c.in)
        for (int i = 0; i < w; ++i) c.send_datagram();
    });
    // After 1 s of warm-up, the received count and relay CPU are sampled around a window of
    // `seconds`.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long long g0 = h.c.received;
    double c0 = relay->cpu();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // CPU per datagram is cpu / (rate × secs), that is cpu per datagram received: 0.8 s over
    // 100,000 gives 8 µs.
    double rate = static_cast<double>(h.c.received - g0) / secs;
    double cpu = relay->cpu() - c0;
    // Idle mode stops replies before the Host and then the relay are destroyed at the end of this
    // pass.
    h.c.mode = static_cast<int>(Mode::idle);
    rows.push_back({fmt::format("datagrams/s, {} thread{} ({} pairs, {} in flight each)", threads,
                                threads > 1 ? "s" : "", o.pairs, o.window),
                    fmt::format("{:.0f}/s ({:.1f} µs CPU each, {:.0f} % of {} core{})", rate,
                                rate > 0 ? cpu / (rate * secs) * 1e6 : 0, cpu / secs * 100, threads,
                                threads > 1 ? "s" : ""),
                    fmt::format("{:.0f}/s (UDP echo, 1 thread)", udp), ratio(rate, udp),
                    threads == 1 ? "≥ 50,000/s" : ""});
    rows.push_back({fmt::format("connecting {} at once, {} thread{}", o.pairs * 2, threads, threads > 1 ? "s" : ""),
                    fmt::format("{:.2f} s ({} in, {} relay CPU each)", wall, h.c.connected.load(), ms(per_connect)),
                    "", "", ""});
  }
  print_rows("Forwarding rate (1 KB datagrams)", rows);
}

}  // namespace

// The same binary is also its own baseline server: Child re-executes it through /proc/self/exe
// with --serve-tls or --serve-udp-echo, which are handled before anything else. SIGPIPE is ignored
// afterwards so that writes to closed sockets or pipes fail instead of killing the bench.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--serve-tls" && args.size() == 3) return serve_tls(args[1], args[2]);
  if (!args.empty() && args[0] == "--serve-udp-echo") return serve_udp_echo();
  ::signal(SIGPIPE, SIG_IGN);
  Options o;
  for (auto& a : args) {
    // Matches only "--name=value": "--rate=7000" gives "7000", while "--rate" or "--rates=1" gives
    // nothing.
    auto val = [&](std::string_view name) -> std::optional<std::string> {
      if (a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=') return a.substr(name.size() + 1);
      return std::nullopt;
    };
    // The first matching option wins; an argument that matches none ends the program with status
    // 2.
    if (auto v = val("--clients")) o.clients = parse_list(*v);
    else if (auto v = val("--threads")) o.threads = parse_list(*v);
    else if (auto v = val("--idle-seconds")) o.idle_seconds = std::stoi(*v);
    else if (auto v = val("--rate")) o.rate = std::stoi(*v);
    else if (auto v = val("--seconds")) o.seconds = std::stoi(*v);
    else if (auto v = val("--pairs")) o.pairs = std::stoi(*v);
    else if (auto v = val("--window")) o.window = std::stoi(*v);
    else if (auto v = val("--client-threads")) o.client_threads = std::stoi(*v);
    else if (auto v = val("--relay-cpus")) o.relay_cpus = parse_list(*v);
    else if (auto v = val("--client-cpus")) o.client_cpus = parse_list(*v);
    else if (a == "--no-over-cap") o.over_cap = false;
    else if (auto v = val("--relay-bin")) o.relay_bin = *v;
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  // Every client holds a descriptor here and one in the server.
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  rlimit want = r;
  // Asks for soft and hard limits of at least 65536. If that is refused, it falls back to raising
  // the soft limit to the current hard limit. Children forked later inherit the result unless
  // given their own limit.
  want.rlim_cur = want.rlim_max = std::max<rlim_t>(r.rlim_max, 65536);
  if (::setrlimit(RLIMIT_NOFILE, &want) != 0) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
  // Per-size runs come first, then the limit tests, then the forwarding rate. Any exception, such
  // as a child that never reported its port, ends the program with status 1.
  try {
    for (int n : o.clients) measure_n(o, n);
    if (o.over_cap) measure_limits(o);
    if (!o.threads.empty()) measure_rate(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
