/*
 * Turns the relay's command-line arguments into a Command. parse_command_line walks the arguments
 * once, taking each option as "--name value" or "--name=value", and checks each value before
 * storing it in ServerOptions or the thread count. Listen addresses go through
 * parse_listen_address. Access keys, given directly or read from a file by read_keys_file, go
 * through valid_access_key. Help returns at once, the cert and key check runs only after every
 * argument is read, and any error comes back as one message.
 */
#include "relayd/options.h"

#include "relay/protocol.h"

#include <charconv>
#include <fstream>

namespace tovix::relayd {

std::string_view usage() {
  return "Usage: tovix-relay --cert FILE --key FILE [options]\n"
         "\n"
         "Relays datagrams between Tovix endpoints over WebSocket and TLS.\n"
         "\n"
         "Options:\n"
         "  --listen ADDRESS:PORT    address to listen on (default 0.0.0.0:443)\n"
         "  --cert FILE              TLS certificate chain (PEM)\n"
         "  --key FILE               TLS private key (PEM)\n"
         "  --access-key KEY         accept only clients that present this key (repeatable)\n"
         "  --access-keys-file FILE  the same, one key per line ('#' starts a comment line)\n"
         "  --client-rate MIB        MiB per second each client may send (default 128, 0: no limit)\n"
         "  --client-queue N         datagrams waiting for a slow client before more are dropped\n"
         "                           (default 1024)\n"
         "  --max-clients N          clients at once (default: below the descriptor limit, at\n"
         "                           most 10000)\n"
         "  --threads N              threads serving the clients (default 1)\n"
         "  -h, --help               show this help\n";
}

bool valid_access_key(std::string_view key) {
  // Empty keys and keys longer than kMaxAccessKey fail. Every byte must then lie in 0x21..0x7e, so
  // spaces, tabs, control bytes and any non-ASCII byte fail, whether char is signed or not.
  if (key.empty() || key.size() > endpoint::relay_proto::kMaxAccessKey) return false;
  for (char c : key)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

std::expected<asio::ip::tcp::endpoint, std::string> parse_listen_address(std::string_view text) {
  auto bad = [&] { return std::unexpected("bad listen address: " + std::string(text)); };
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return bad();
    // close points at ']', so close - 1 characters after the '[' are exactly the address.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    // Without brackets the host must hold no colon, so the single colon must be both the first and
    // the last.
    if (colon == std::string_view::npos || text.find(':') != colon) return bad();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  boost::system::error_code ec;
  // make_address parses only numeric IPv4 or IPv6 literals, so host names fail here.
  auto addr = asio::ip::make_address(std::string(host), ec);
  unsigned value = 0;
  // The whole port must be digits. "443x" leaves end short, "" and "-1" fail, and "70000" fails
  // the bound; "0" passes.
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec || port.empty() || perr != std::errc() || end != port.data() + port.size() || value > 65535)
    return bad();
  return asio::ip::tcp::endpoint(addr, static_cast<unsigned short>(value));
}

namespace {

// Lines are counted from 1, blank and comment lines included, so an error names the line as it
// stands in the file. On error, keys read before the bad line stay appended, but the caller then
// discards the whole Command.
std::expected<void, std::string> read_keys_file(const std::string& path,
                                                std::vector<std::string>& keys) {
  std::ifstream in(path);
  if (!in) return std::unexpected("can't read " + path);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    // Trimming '\r' accepts files with CRLF line ends. Interior spaces stay and make
    // valid_access_key fail.
    auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    auto last = line.find_last_not_of(" \t\r");
    std::string key = line.substr(first, last - first + 1);
    if (!valid_access_key(key))
      return std::unexpected("bad access key on line " + std::to_string(n) + " of " + path);
    keys.push_back(std::move(key));
  }
  return {};
}

}  // namespace

std::expected<Command, std::string> parse_command_line(const std::vector<std::string>& args) {
  Command cmd;
  auto& o = cmd.options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Help wins over everything: later arguments are not checked and --cert and --key are not
    // required.
    if (a == "-h" || a == "--help") {
      cmd.help = true;
      return cmd;
    }
    std::string name = a, value;
    bool inline_value = false;
    // Only "--" options split at the first '=', so "--cert=a=b" gives the value "a=b".
    if (auto eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inline_value = true;
    }
    bool known = name == "--listen" || name == "--cert" || name == "--key" ||
                 name == "--access-key" || name == "--access-keys-file" || name == "--client-rate" ||
                 name == "--client-queue" || name == "--max-clients" || name == "--threads";
    // Positional arguments and single-dash options other than -h also land here.
    if (!known) return std::unexpected("unknown option " + a);
    if (!inline_value) {
      // The next argument is taken even when it looks like an option: "--cert --key" sets the
      // certificate file to "--key".
      if (i + 1 >= args.size()) return std::unexpected(name + " needs a value");
      value = args[++i];
    }
    if (name == "--listen") {
      auto ep = parse_listen_address(value);
      if (!ep) return std::unexpected(ep.error());
      o.listen = *ep;
    } else if (name == "--cert") {
      o.cert_file = value;
    } else if (name == "--key") {
      o.key_file = value;
    } else if (name == "--client-rate" || name == "--client-queue" || name == "--max-clients" ||
               name == "--threads") {
      // Positive whole numbers (a rate may be 0: no limit), within reason.
      std::uint64_t n = 0;
      auto [end, err] = std::from_chars(value.data(), value.data() + value.size(), n);
      bool rate = name == "--client-rate";
      // The rate is in MiB per second, up to 2^20 MiB, which is 2^40 bytes after the shift and
      // fits easily. Threads go up to 256, and queue and clients up to 1,000,000.
      std::uint64_t most = rate ? (1u << 20) : name == "--threads" ? 256 : 1'000'000;
      if (value.empty() || err != std::errc() || end != value.data() + value.size() ||
          (!rate && n == 0) || n > most)
        return std::unexpected(name + " needs a whole number from " + (rate ? "0" : "1") + " to " +
                               std::to_string(most));
      if (rate) {
        // 128 MiB gives rate 134,217,728 and burst 32 MiB. 2 MiB gives burst 1 MiB, since a
        // quarter of the rate would be below the floor. 0 gives rate 0, meaning no limit, and a 1
        // MiB burst.
        o.limits.rate = n << 20;
        o.limits.burst = std::max<std::uint64_t>(o.limits.rate / 4, 1u << 20);
      } else if (name == "--threads") {
        cmd.threads = static_cast<std::size_t>(n);
      } else if (name == "--client-queue") {
        o.limits.queue = static_cast<std::size_t>(n);
      } else {
        // Server::start may lower this later to what the descriptor limit allows.
        o.limits.max_clients = static_cast<std::size_t>(n);
      }
    } else if (name == "--access-key") {
      if (!valid_access_key(value))
        return std::unexpected(std::string(
            "an access key is 1 to 200 letters, digits or symbols, without spaces"));
      o.access_keys.push_back(value);
    } else {
      // File keys join the same list as --access-key values, so both forms combine. Repeated
      // --listen, --cert or --key keep the last value.
      auto r = read_keys_file(value, o.access_keys);
      if (!r) return std::unexpected(r.error());
    }
  }
  // Checked after the loop so these two options may come in any order.
  if (o.cert_file.empty() || o.key_file.empty())
    return std::unexpected(std::string("--cert and --key are required"));
  return cmd;
}

}  // namespace tovix::relayd
