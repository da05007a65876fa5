/*
 * http() writes the whole request with one send, reads until the server closes the connection,
 * then splits the bytes at the first blank line into the Answer's head and body; header() searches
 * that head. The "Connection: close" line is what lets the read loop end.
 */
#pragma once
// One HTTP/1.1 exchange with a server on 127.0.0.1, read to the end of the
// connection: for tests of the local control API.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovix::test {

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
  std::optional<std::string> header(const std::string& name) const {
    // Needs a preceding "\r\n", so the status line never matches; the name must match its case
    // exactly.
    auto pos = head.find("\r\n" + name + ": ");
    if (pos == std::string::npos) return std::nullopt;
    // Skips "\r\n" and ": ". For "Content-Type", the value starts 16 bytes past pos.
    pos += name.size() + 4;
    return head.substr(pos, head.find("\r\n", pos) - pos);
  }
};

inline Answer http(std::uint16_t port, const std::string& method, const std::string& target,
                   const std::vector<std::string>& headers, const std::string& body = "") {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (auto& h : headers) req += h + "\r\n";
  // POST and PUT always get a length, even 0 for an empty body.
  if (!body.empty() || method == "POST" || method == "PUT") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Answer a;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // On a failed connect, status stays 0 and head and body stay empty.
    return a;
  }
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  auto end = all.find("\r\n\r\n");
  // Head keeps its last "\r\n", so header() finds the end of the final header line.
  a.head = all.substr(0, end + 2);
  a.body = end == std::string::npos ? "" : all.substr(end + 4);
  // "HTTP/1.1 " is 9 bytes, so the three status digits are at offsets 9 to 11.
  if (all.size() > 12) a.status = std::stoi(all.substr(9, 3));
  return a;
}

}  // namespace tovix::test
