// The relay server's command line.
#pragma once

#include "relayd/server.h"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tovix::relayd {

struct Command {
  bool help = false;
  ServerOptions options;
  // Threads serving the clients. One keeps a datagram on the thread that
  // read it all the way to its destination's socket; a relay for a few
  // phones needs no more.
  std::size_t threads = 1;
};

std::string_view usage();

// Parses the arguments after the program name. Access keys from a file are
// read here: one per line; blank lines and lines starting with '#' are skipped.
std::expected<Command, std::string> parse_command_line(const std::vector<std::string>& args);

// "ADDRESS:PORT" with an IP address ("[v6]:port" for IPv6).
std::expected<asio::ip::tcp::endpoint, std::string> parse_listen_address(std::string_view text);

// 1 to 200 printable ASCII characters without spaces.
bool valid_access_key(std::string_view key);

}  // namespace tovix::relayd
