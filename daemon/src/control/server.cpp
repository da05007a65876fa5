#include "control/server.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/core.h>

#include "control/checks.h"
#include "control/routes.h"
#include "runtime/semaphore.h"
#include "json/value.h"
#include "state/home.h"
#include "util/encoding.h"

namespace tovix::control {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::optional<std::string_view> first_header(const std::vector<Header>& headers,
                                             std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lenient percent-decoding: a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]);
      int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  // path begins with "/"; each run of text after a "/" is one segment.
  std::size_t pos = 1;
  while (true) {
    auto next = path.find('/', pos);
    if (next == std::string_view::npos) {
      out.push_back(path.substr(pos));
      break;
    }
    out.push_back(path.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

using HandlerFn = routes::Task (*)(routes::StatePtr, RouteRequest);

struct Route {
  std::string_view method;
  std::vector<std::string_view> pattern;  // "{x}" marks the parameter
  HandlerFn handler;
  bool takes_body;
};

// The outcome of matching a method and target against the table.
struct Match {
  const Route* route = nullptr;  // set when a route serves the request
  bool path_known = false;       // some route has this path
  bool head = false;             // a HEAD served by a GET route
  std::string allow;             // the path's methods, for 405
  std::string_view raw_param;
};

}  // namespace

class Router {
 public:
  explicit Router(std::shared_ptr<const ControlState> s) : state(std::move(s)) {
    using namespace routes;
    table = {
        {"GET", {"status"}, status_handler, false},
        {"POST", {"pair"}, pair_handler, false},
        {"GET", {"pair", "{code}"}, pair_state_handler, false},
        {"DELETE", {"pair", "{code}"}, cancel_pair_handler, false},
        {"DELETE", {"devices", "{key}"}, unpair_handler, false},
        {"POST", {"agents", "recheck"}, recheck_handler, false},
        {"GET", {"agents", "custom"}, get_custom_agents, false},
        {"POST", {"agents", "custom"}, post_custom_agent, true},
        {"PUT", {"agents", "custom", "{id}"}, put_custom_agent, true},
        {"DELETE", {"agents", "custom", "{id}"}, delete_custom_agent, false},
        {"GET", {"agents", "claude", "launch"}, get_launch, false},
        {"PUT", {"agents", "claude", "launch"}, put_launch, true},
        {"DELETE", {"agents", "claude", "launch"}, delete_launch, false},
        {"POST", {"relay", "{choice}"}, relay_choice_handler, true},
    };
  }

  Match match(std::string_view method, std::string_view target) const {
    Match m;
    auto q = target.find('?');
    std::string_view path = target.substr(0, q);
    if (path.empty() || path.front() != '/') return m;
    auto segs = split_path(path);
    for (const auto& r : table) {
      if (r.pattern.size() != segs.size()) continue;
      bool ok = true;
      std::string_view param;
      for (std::size_t i = 0; i < segs.size(); ++i) {
        if (r.pattern[i].front() == '{') {
          if (segs[i].empty()) ok = false;
          param = segs[i];
        } else if (r.pattern[i] != segs[i]) {
          ok = false;
        }
        if (!ok) break;
      }
      if (!ok) continue;
      m.path_known = true;
      if (!m.allow.empty()) m.allow += ",";
      m.allow += r.method;
      if (r.method == "GET") m.allow += ",HEAD";
      if (!m.route && r.method == method) {
        m.route = &r;
        m.raw_param = param;
      }
      if (!m.route && method == "HEAD" && r.method == "GET") {
        m.route = &r;
        m.head = true;
        m.raw_param = param;
      }
    }
    return m;
  }

  std::shared_ptr<const ControlState> state;
  std::vector<Route> table;
};

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  auto v = first_header(headers, name);
  if (!v) return std::nullopt;
  return std::string(*v);
}

std::optional<std::string_view> RouteRequest::header(std::string_view name) const {
  if (!headers) return std::nullopt;
  return first_header(*headers, name);
}

std::string compact_json(const nlohmann::json& value) {
  // Value keeps object keys in a std::map, so they come out in byte order.
  return json::write(value);
}

HttpResponse json_response(int status, const nlohmann::json& value) {
  return HttpResponse{status, {{"Content-Type", "application/json"}}, compact_json(value)};
}

HttpResponse text_response(int status, std::string text) {
  return HttpResponse{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text)};
}

HttpResponse empty_response(int status) { return HttpResponse{status, {}, {}}; }

bool check_bearer(const std::vector<Header>& headers, std::string_view token) {
  auto value = first_header(headers, "authorization");
  if (!value) return false;
  for (unsigned char c : *value) {
    if ((c < 32 || c > 126) && c != 9) return false;
  }
  constexpr std::string_view scheme = "Bearer ";
  if (value->size() < scheme.size() || value->substr(0, scheme.size()) != scheme) return false;
  return util::constant_time_equal(value->substr(scheme.size()), token);
}

std::shared_ptr<const Router> control_router(std::shared_ptr<const ControlState> state) {
  return std::make_shared<const Router>(std::move(state));
}

bool route_takes_body(const Router& router, std::string_view method, std::string_view target) {
  auto m = router.match(method, target);
  return m.route && m.route->takes_body;
}

asio::awaitable<HttpResponse> handle_request(std::shared_ptr<const Router> router,
                                             Dispatch dispatch) {
  auto& req = dispatch.request;
  auto m = router->match(req.method, req.target);
  if (!m.path_known) co_return empty_response(404);
  if (!m.route) {
    auto res = empty_response(405);
    res.headers.emplace_back("Allow", m.allow);
    co_return res;
  }

  RouteRequest rr;
  rr.headers = &req.headers;
  if (auto q = req.target.find('?'); q != std::string::npos) rr.query = req.target.substr(q + 1);
  if (!m.raw_param.empty()) {
    rr.param = percent_decode(m.raw_param);
    if (!valid_utf8(rr.param)) {
      co_return text_response(400, "Invalid URL: the path parameter is not valid UTF-8");
    }
  }
  if (m.route->takes_body) {
    if (dispatch.body_too_large) {
      co_return text_response(413, "Failed to buffer the request body: length limit exceeded");
    }
    if (dispatch.body_unreadable) {
      co_return text_response(400, "Failed to buffer the request body");
    }
    rr.body = std::move(req.body);
  }

  if (!check_bearer(req.headers, router->state->token)) co_return empty_response(401);

  // The awaitable is made first and awaited by name: g++ 12 may destroy the
  // arguments of a call made inside a co_await expression twice.
  auto state = router->state;
  auto handler = m.route->handler(state, std::move(rr));
  HttpResponse res = co_await std::move(handler);
  if (m.head) {
    // Same status and headers as GET; the length of the body it would have had.
    res.headers.emplace_back("Content-Length", std::to_string(res.body.size()));
    res.body.clear();
  }
  co_return res;
}

namespace {

asio::awaitable<void> write_response(beast::tcp_stream& stream, HttpResponse res,
                                     unsigned version, bool keep_alive, bool& ok) {
  ok = false;
  bool preset_length = false;
  http::response<http::string_body> out{static_cast<http::status>(res.status), version};
  for (auto& [k, v] : res.headers) {
    if (iequals(k, "Content-Length")) preset_length = true;
    out.insert(k, v);
  }
  out.keep_alive(keep_alive);
  if (preset_length) {
    // A HEAD answer: headers only, with the GET body's length.
    http::response<http::empty_body> head{std::move(out.base())};
    auto [ec, n] = co_await http::async_write(stream, head, asio::as_tuple(asio::use_awaitable));
    ok = !ec;
    co_return;
  }
  out.body() = std::move(res.body);
  if (res.status != 304) out.prepare_payload();
  auto [ec, n] = co_await http::async_write(stream, out, asio::as_tuple(asio::use_awaitable));
  ok = !ec;
}

using RequestParser = http::request_parser<http::string_body>;
using Clock = std::chrono::steady_clock;

// One open connection as the accept loop sees it. `stream` is set while the
// connection's coroutine runs and is touched only on the connection's strand.
struct ConnectionSlot {
  asio::strand<asio::any_io_executor> strand;
  beast::tcp_stream* stream = nullptr;
};

// The server's open connections and since when each has been waiting for a
// request it hasn't completed yet, so that a server at its cap can make room
// by closing the one that has been idle longest. Under its own mutex; a close
// runs on the connection's strand.
class ConnectionTable {
 public:
  std::uint64_t add(std::shared_ptr<ConnectionSlot> slot) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    entries_.emplace(id, Entry{std::move(slot), std::nullopt});
    return id;
  }
  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    entries_.erase(id);
  }
  // Waiting for a request from now on.
  void start_waiting(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it != entries_.end() && !it->second.closing) it->second.waiting_since = Clock::now();
  }
  // The request is complete: false when the connection was chosen to make
  // room meanwhile (it ends without an answer; its close is on its way).
  bool stop_waiting(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.closing) return false;
    it->second.waiting_since.reset();
    return true;
  }
  // Closes the connection that has waited longest without a complete
  // request; false when every connection is working on one.
  bool close_longest_waiting() {
    std::shared_ptr<ConnectionSlot> victim;
    {
      std::lock_guard lock(mutex_);
      auto oldest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (!it->second.waiting_since) continue;
        if (oldest == entries_.end() || *it->second.waiting_since < *oldest->second.waiting_since) oldest = it;
      }
      if (oldest == entries_.end()) return false;
      victim = oldest->second.slot;
      oldest->second.waiting_since.reset();
      oldest->second.closing = true;
    }
    asio::post(victim->strand, [victim] {
      if (victim->stream == nullptr) return;
      beast::error_code ignored;
      victim->stream->socket().close(ignored);
    });
    return true;
  }

 private:
  struct Entry {
    std::shared_ptr<ConnectionSlot> slot;
    std::optional<Clock::time_point> waiting_since;  // none: working on a request (or closing)
    bool closing = false;                            // chosen to make room; never cleared
  };
  std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Entry> entries_;
};

// Reads into `parser` until its header (`header_only`) or the whole request is
// done. The parser is fed here, in the connection's own coroutine, so that
// whatever it throws stays at this connection's edge. The buffer's cap bounds
// what is held at once: the header, and a chunked body's trailer.
asio::awaitable<beast::error_code> read_request_part(beast::tcp_stream& stream,
                                                     beast::flat_buffer& buffer,
                                                     RequestParser& parser, bool header_only) {
  auto done = [&] { return header_only ? parser.is_header_done() : parser.is_done(); };
  while (!done()) {
    if (buffer.size() > 0) {
      beast::error_code ec;
      std::size_t used = 0;
      try {
        used = parser.put(buffer.data(), ec);
      } catch (const std::exception&) {
        co_return http::error::bad_value;
      }
      buffer.consume(used);
      if (ec && ec != http::error::need_more) co_return ec;
      if (!ec && used > 0) continue;
    }
    const std::size_t room = buffer.max_size() - buffer.size();
    if (room == 0) co_return http::error::buffer_overflow;
    auto [ec, n] = co_await stream.async_read_some(
        buffer.prepare(std::min<std::size_t>(room, 16 * 1024)), asio::as_tuple(asio::use_awaitable));
    buffer.commit(n);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      beast::error_code eof_ec;
      parser.put_eof(eof_ec);
      if (eof_ec) co_return eof_ec;
      continue;
    }
    if (ec) co_return ec;
  }
  co_return beast::error_code{};
}

// Reads one request. Returns false when the connection should end without an
// answer (nothing usable arrived, or the client went away).
asio::awaitable<bool> read_request(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                   const Router& router, const ControlLimits& limits, Dispatch& d,
                                   unsigned& version, bool& keep_alive) {
  RequestParser parser;
  parser.header_limit(kMaxHeaderBytes);
  // The body limit is applied once the route is known: a route that takes no body
  // answers whatever length was announced.
  parser.body_limit(boost::none);
  stream.expires_after(limits.header_time);
  auto header = co_await read_request_part(stream, buffer, parser, /*header_only=*/true);
  if (header) co_return false;
  auto& msg = parser.get();
  d.request.method = std::string(msg.method_string());
  d.request.target = std::string(msg.target());
  for (const auto& field : msg) {
    d.request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  version = msg.version();
  keep_alive = msg.keep_alive();
  if (parser.is_done()) co_return true;
  if (!route_takes_body(router, d.request.method, d.request.target)) {
    // The body is not read, so the connection can't carry another request.
    keep_alive = false;
    co_return true;
  }
  auto announced = parser.content_length();
  if (announced && *announced > kMaxBodyBytes) {
    d.body_too_large = true;
    keep_alive = false;
    co_return true;
  }
  parser.body_limit(kMaxBodyBytes);
  stream.expires_after(limits.body_time);
  if (auto expect = msg.find(http::field::expect);
      expect != msg.end() && beast::iequals(expect->value(), "100-continue")) {
    // Clients such as curl otherwise wait a second before sending the body.
    http::response<http::empty_body> go_on{http::status::continue_, version};
    auto [ec, n] = co_await http::async_write(stream, go_on, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
  }
  parser.eager(true);
  auto body = co_await read_request_part(stream, buffer, parser, /*header_only=*/false);
  // A body that stops coming ends the connection (the stream is closed by now).
  if (body == beast::error::timeout) co_return false;
  if (body == http::error::body_limit) {
    d.body_too_large = true;
    keep_alive = false;
  } else if (body) {
    // A bad chunk, a trailer over the cap, a client that stopped sending, ...
    d.body_unreadable = true;
    keep_alive = false;
  } else {
    d.request.body = std::move(parser.get().body());
  }
  co_return true;
}

// The permit is one of the server's connection slots, held by the coroutine's
// frame until the connection ends. Runs on the connection's strand.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                       ControlLimits limits, runtime::Semaphore::Permit /*slot*/,
                                       std::shared_ptr<ConnectionTable> table,
                                       std::shared_ptr<ConnectionSlot> place) {
  beast::tcp_stream stream(std::move(socket));
  place->stream = &stream;
  const std::uint64_t id = table->add(place);
  struct Leave {
    ConnectionTable& table;
    ConnectionSlot& place;
    std::uint64_t id;
    ~Leave() {
      table.remove(id);
      place.stream = nullptr;
    }
  } leave{*table, *place, id};
  beast::flat_buffer buffer(kMaxHeaderBytes);
  for (;;) {
    Dispatch d;
    unsigned version = 11;
    bool keep_alive = false;
    table->start_waiting(id);
    auto reading = read_request(stream, buffer, *router, limits, d, version, keep_alive);
    // Nothing to answer: the client went away, or was too slow (a timed-out stream
    // is closed and takes no further operation), or its place was given to a
    // newer client.
    if (!co_await std::move(reading)) co_return;
    if (!table->stop_waiting(id)) co_return;
    // The handler may take its time (a relay switch waits for the relay).
    stream.expires_never();
    auto handling = handle_request(router, std::move(d));
    HttpResponse res = co_await std::move(handling);
    stream.expires_after(limits.write_time);
    bool ok = false;
    auto writing = write_response(stream, std::move(res), version, keep_alive, ok);
    co_await std::move(writing);
    if (!ok) co_return;
    if (!keep_alive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Read what the client still sends (an unread body) before closing, so that the
  // close doesn't reset the connection before the client has read the answer.
  stream.expires_after(std::chrono::seconds(2));
  std::size_t drained = 0;
  char scratch[16 * 1024];
  while (drained < 2 * kMaxBodyBytes) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch),
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    drained += n;
  }
}

}  // namespace

asio::awaitable<void> serve_control(tcp::acceptor listener, std::shared_ptr<const Router> router,
                                    ControlLimits limits) {
  runtime::Semaphore slots(std::max<std::size_t>(limits.max_connections, 1));
  auto table = std::make_shared<ConnectionTable>();
  for (;;) {
    auto place = std::make_shared<ConnectionSlot>(ConnectionSlot{asio::make_strand(listener.get_executor()), nullptr});
    auto [ec, socket] = co_await listener.async_accept(place->strand, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::connection_aborted) continue;
      if (ec == asio::error::no_descriptors) {
        // Passing: wait a little for descriptors to be freed instead of spinning.
        asio::steady_timer pause(listener.get_executor(), std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      co_return;  // anything else ends the server
    }
    // At the cap, the connection that has waited longest without a complete
    // request makes room, so that idle clients can't keep a new one waiting.
    // When every connection is working on a request, the new one waits for
    // the first to end (and later clients in the listen backlog).
    auto slot = slots.try_acquire();
    if (!slot) {
      table->close_longest_waiting();
      slot = co_await slots.acquire();
    }
    auto connection = serve_connection(std::move(socket), router, limits, std::move(*slot), table, place);
    asio::co_spawn(place->strand, std::move(connection), asio::detached);
  }
}

std::string control_file_text(std::int64_t pid, std::uint16_t port, std::string_view token) {
  // Keys in this order, compact.
  nlohmann::ordered_json file;
  file["pid"] = pid;
  file["port"] = port;
  file["token"] = token;
  return file.dump();
}

std::expected<StartedControl, std::string> start_control_server(asio::any_io_executor executor,
                                                                ControlState ops) {
  tcp::acceptor listener(executor);
  boost::system::error_code ec;
  tcp::resolver resolver(executor);
  auto results = resolver.resolve("127.0.0.1", "0", tcp::resolver::numeric_host, ec);
  if (ec) return std::unexpected(ec.message());
  if (results.empty()) return std::unexpected(std::string("could not resolve to any address"));
  for (const auto& entry : results) {
    listener.open(entry.endpoint().protocol(), ec);
    if (!ec) listener.bind(entry.endpoint(), ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) break;
    boost::system::error_code ignored;
    listener.close(ignored);
  }
  if (ec) return std::unexpected(ec.message());
  auto local = listener.local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());

  StartedControl started;
  started.port = local.port();
  started.token = util::random_hex(16);
  auto written = state::write_home_file(
      "control.json", control_file_text(static_cast<std::int64_t>(::getpid()), started.port,
                                        started.token));
  if (!written) {
    boost::system::error_code ignored;
    listener.close(ignored);
    return std::unexpected(written.error().message);
  }

  ops.token = started.token;
  auto router = control_router(std::make_shared<const ControlState>(std::move(ops)));
  auto server = serve_control(std::move(listener), std::move(router));
  asio::co_spawn(executor, std::move(server), [](std::exception_ptr) {});
  return started;
}

ControlState standin_control_operations() {
  ControlState ops;
  ops.local_checks = [] { return local_checks(); };
  ops.relay_status = [] { return RelayStatus::Connecting; };
  ops.recheck_agents = [](bool) {};
  ops.apply_relay_choice = [](RelayChoice, std::optional<std::string>,
                              std::optional<std::string>) -> asio::awaitable<RelayChoiceOutcome> {
    RelayChoiceOutcome outcome;
    outcome.kind = RelayChoiceOutcome::Kind::NotStarted;
    co_return outcome;
  };
  return ops;
}

void remove_control_file() {
  std::error_code ignored;
  std::filesystem::remove(state::home_dir() / "control.json", ignored);
}

}  // namespace tovix::control
