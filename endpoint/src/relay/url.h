// The address of a relay server: an absolute URL kept in one canonical text
// form, so that two spellings of the same address compare equal.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovix::endpoint {

class RelayUrl {
 public:
  // Any absolute URL is an address; whether its scheme is usable is for the
  // caller (the link itself speaks only https). The text form lowercases the
  // scheme and host, drops the scheme's default port and writes an empty path
  // as "/". Errors are short English texts.
  static std::expected<RelayUrl, std::string> parse(std::string_view text);

  const std::string& text() const { return text_; }
  const std::string& scheme() const { return scheme_; }
  // Without brackets for an IPv6 literal; may be empty.
  const std::string& host() const { return host_; }
  bool has_host() const { return has_host_; }
  // The port written in the address, if any.
  std::optional<std::uint16_t> port() const { return port_; }
  // The written port, else the scheme's default (0 when it has none).
  std::uint16_t effective_port() const;
  // Path and query, as sent in an HTTP request line ("/" at least).
  const std::string& target() const { return target_; }
  bool has_user() const { return has_user_; }
  bool has_query() const { return has_query_; }
  bool has_fragment() const { return has_fragment_; }

  bool operator==(const RelayUrl& o) const { return text_ == o.text_; }
  std::strong_ordering operator<=>(const RelayUrl& o) const { return text_ <=> o.text_; }

 private:
  std::string text_;
  std::string scheme_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::string target_;
  bool has_host_ = false;
  bool has_user_ = false;
  bool has_query_ = false;
  bool has_fragment_ = false;
};

// The default port of a scheme (https 443, http 80, wss 443, ws 80, ftp 21),
// 0 for any other.
std::uint16_t default_port(std::string_view scheme);

}  // namespace tovix::endpoint
