/*
 * Parses a relay address with Boost.URL and builds a canonical text form from its normalized
 * parts. It also extracts the host, port and HTTP target the link uses. The text form is what
 * equality and ordering compare. So parse decides which spellings collapse together: the case of
 * the scheme and host, a written default port, and an empty path.
 */
#include "relay/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <charconv>

namespace tovix::endpoint {

namespace urls = boost::urls;

namespace {

// ASCII-only lowercasing: any byte outside A to Z, non-ASCII ones included, stays as it is.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "ftp") return 21;
  return 0;
}

std::uint16_t RelayUrl::effective_port() const {
  return port_ ? *port_ : default_port(scheme_);
}

std::expected<RelayUrl, std::string> RelayUrl::parse(std::string_view text) {
  // An empty text is reported on its own, before Boost.URL sees it.
  if (text.empty()) return std::unexpected(std::string("empty address"));
  auto parsed = urls::parse_uri(text);
  if (!parsed) {
    // A text that parses as a relative reference but not as a URI lacks only its scheme, such as
    // "host/path".
    if (urls::parse_relative_ref(text)) return std::unexpected(std::string("no scheme"));
    return std::unexpected(std::string("invalid URL syntax"));
  }
  urls::url u(*parsed);
  // Normalizing first lets spellings that Boost.URL treats as equivalent produce the same text.
  u.normalize();

  RelayUrl r;
  r.scheme_ = lower(u.scheme());
  r.has_user_ = u.has_userinfo();
  r.has_query_ = u.has_query();
  r.has_fragment_ = u.has_fragment();
  if (u.has_port() && !u.port().empty()) {
    unsigned value = 0;
    auto p = u.port();
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    // The whole port must be digits and at most 65535, so "99999" and "12a" are both rejected.
    if (ec != std::errc() || end != p.data() + p.size() || value > 65535)
      return std::unexpected(std::string("invalid port"));
    if (value != default_port(r.scheme_)) r.port_ = static_cast<std::uint16_t>(value);
  }

  std::string path(u.encoded_path());
  if (u.has_authority()) {
    r.has_host_ = !u.encoded_host().empty();
    // An IPv6 host is kept without its brackets; any other host uses its decoded form.
    r.host_ = lower(u.host_type() == urls::host_type::ipv6 ? std::string(u.encoded_host_address())
                                                            : std::string(u.host()));
    // With an authority, an empty path becomes "/" in both the text and the target.
    if (path.empty()) path = "/";
    std::string t = r.scheme_ + "://";
    if (r.has_user_) t += std::string(u.encoded_userinfo()) + "@";
    // The text keeps the encoded host, with the brackets of an IPv6 literal, lowercased.
    t += lower(u.encoded_host());
    if (r.port_) t += ":" + std::to_string(*r.port_);
    t += path;
    if (r.has_query_) t += "?" + std::string(u.encoded_query());
    if (r.has_fragment_) t += "#" + std::string(u.encoded_fragment());
    r.text_ = std::move(t);
  } else {
    // Without an authority, as in "mailto:x", the path, query and fragment follow the scheme as
    // written.
    r.text_ = r.scheme_ + ":" + std::string(u.encoded_path());
    if (r.has_query_) r.text_ += "?" + std::string(u.encoded_query());
    if (r.has_fragment_) r.text_ += "#" + std::string(u.encoded_fragment());
  }
  // The target carries the query but never the fragment, which an HTTP request line doesn't carry.
  r.target_ = path.empty() ? "/" : path;
  if (r.has_query_) r.target_ += "?" + std::string(u.encoded_query());
  return r;
}

}  // namespace tovix::endpoint
