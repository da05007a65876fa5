/*
 * Parses a request head with Beast, then checks in turn that it is a WebSocket upgrade, version 13
 * and carries a well-formed key; the first failed check picks a plain-text error answer that
 * closes the connection. A request passing all three gets a 101 with the accept value, the
 * canonical Host and, if offered, the batch subprotocol.
 */
#include "relayd/upgrade.h"

#include "relay/protocol.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace tovix::relayd {

namespace beast = boost::beast;
namespace http = beast::http;
namespace proto = endpoint::relay_proto;

namespace {

// `version` is Beast's encoding, so 11 prints as "1.1"; each of `extra_headers` must end in CRLF.
std::string plain(unsigned version, std::string_view status, std::string_view extra_headers, std::string_view body) {
  return fmt::format("HTTP/{}.{} {}\r\nConnection: close\r\n{}Content-Type: text/plain\r\nContent-Length: {}\r\n\r\n{}",
                     version / 10, version % 10, status, extra_headers, body.size(), body);
}

// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key.
std::string accept_key(std::string_view key) {
  // The accept value is base64 of SHA-1 over the key with this GUID appended, as the WebSocket
  // standard fixes.
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string in(key);
  in += kGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  // The 20-byte digest needs 4 * 7 = 28 base64 characters plus the NUL EVP_EncodeBlock writes; `n`
  // is 28, without the NUL.
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// A Sec-WebSocket-Key is 16 bytes in base64.
bool valid_key(std::string_view key) {
  // 16 bytes encode to 24 characters ending in two '=' pads. EVP_DecodeBlock counts padding as
  // output, so a valid key yields 18; a bad character yields -1.
  if (key.size() != 24 || !key.ends_with("==")) return false;
  unsigned char out[18];
  return EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(key.data()), 24) == 18;
}

}  // namespace

bool offers_batches(std::string_view offered) {
  while (!offered.empty()) {
    // Without a comma, `substr` takes the rest; tokens match exactly and case-sensitively after
    // trimming spaces and tabs.
    auto comma = offered.find(',');
    auto token = offered.substr(0, comma);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (token == proto::kBatchProtocol) return true;
    if (comma == std::string_view::npos) break;
    offered.remove_prefix(comma + 1);
  }
  return false;
}

RequestAnswer answer_request(std::string_view head) {
  RequestAnswer a;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kMaxRequestHead);
  parser.eager(true);
  beast::error_code ec;
  parser.put(boost::asio::buffer(head.data(), head.size()), ec);
  // A head cut short leaves the header unfinished; with no known version the answer says HTTP/1.1.
  if (ec || !parser.is_header_done()) {
    a.response = plain(11, "400 Bad Request", "", "Malformed request.\n");
    return a;
  }
  const auto& req = parser.get();
  if (!beast::websocket::is_upgrade(req)) {
    a.response = plain(req.version(), "426 Upgrade Required", "Upgrade: websocket\r\n",
                       "This is a relay server; it speaks WebSocket.\n");
    return a;
  }
  // A missing header reads as empty, so it fails here.
  if (req[http::field::sec_websocket_version] != "13") {
    a.response = plain(req.version(), "426 Upgrade Required", "Sec-WebSocket-Version: 13\r\n",
                       "WebSocket version 13 only.\n");
    return a;
  }
  auto key = req[http::field::sec_websocket_key];
  if (!valid_key(key)) {
    a.response = plain(req.version(), "400 Bad Request", "", "Bad Sec-WebSocket-Key.\n");
    return a;
  }
  a.upgraded = true;
  a.host = proto::canonical_host(std::string(req[http::field::host]));
  a.batches = offers_batches(req[http::field::sec_websocket_protocol]);
  // The last CRLF is the blank line ending the head.
  a.response = fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {}\r\n{}\r\n",
      accept_key(key), a.batches ? fmt::format("Sec-WebSocket-Protocol: {}\r\n", proto::kBatchProtocol) : "");
  return a;
}

std::string full_response(unsigned retry_after_seconds) {
  return plain(11, "503 Service Unavailable", fmt::format("Retry-After: {}\r\n", retry_after_seconds),
               "This relay is full; try again later.\n");
}

}  // namespace tovix::relayd
