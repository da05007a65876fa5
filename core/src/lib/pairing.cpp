/*
 * Builds and reads the pairing link. to_url writes the fields in a fixed order, percent-encoding
 * every value except the Mac key. parse splits the query on "&" and "=", decodes each value (plus
 * signs, %XX bytes, then repair of ill-formed UTF-8), and finally checks the version, the Mac key
 * and the code.
 */
#include "lib/pairing.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "i18n/rows.h"
#include "lib/keys.h"
#include "util/text.h"

namespace tovix::core {
namespace {

constexpr std::string_view kPrefix = "tovix://pair?";

// Letters, digits and "-._~" stay; every other byte becomes %XX (upper-case hex).
std::string encode(std::string_view value) {
  // For example "a b/c" becomes "a%20b%2Fc".
  return boost::urls::encode(value, boost::urls::unreserved_chars);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the bytes as UTF-8, each ill-formed sequence (its longest valid
// prefix, or a single byte) replaced by U+FFFD.
void append_utf8_lossy(std::string_view bytes, std::string& out) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    std::size_t n = 0;
    // The narrower second-byte ranges after E0, ED, F0 and F4 refuse overlong forms, surrogates
    // and code points above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) n = 2;
    else if (b0 == 0xE0) n = 3, lo = 0xA0;
    else if (b0 >= 0xE1 && b0 <= 0xEC) n = 3;
    else if (b0 == 0xED) n = 3, hi = 0x9F;
    else if (b0 >= 0xEE && b0 <= 0xEF) n = 3;
    else if (b0 == 0xF0) n = 4, lo = 0x90;
    else if (b0 >= 0xF1 && b0 <= 0xF3) n = 4;
    else if (b0 == 0xF4) n = 4, hi = 0x8F;
    // len counts the lead byte plus the continuation bytes that fit. A lead of 0x80 to 0xC1 or
    // 0xF5 to 0xFF leaves n at 0, so that single byte is replaced.
    std::size_t len = 1;
    if (n != 0) {
      while (len < n && i + len < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i + len]);
        const bool ok = len == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) break;
        ++len;
      }
    }
    if (n != 0 && len == n) {
      out.append(bytes.substr(i, n));
    } else {
      out.append(kReplacement);
    }
    // A bad continuation byte is not consumed and starts the next round. For "\xE2\x82A": len is
    // 2, so one U+FFFD is written and "A" is kept.
    i += len;
  }
}

// Decodes a query value: "+" is a blank, "%" with two hex digits is that byte,
// anything else (a lone "%" included) stays as written.
std::string decode(std::string_view value) {
  // Two passes are needed because one character may span several %XX escapes; UTF-8 is repaired
  // only once all bytes are known.
  std::string bytes;
  bytes.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 &&
               hex_value(value[i + 2]) >= 0) {
      // "%41" adds the byte 0x41. "%4" at the end, or "%zz", fails the test above and is copied as
      // written.
      bytes += static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(bytes, out);
  return out;
}

}  // namespace

// mac is not encoded. The key is written only inside the relay branch.
std::string PairingInfo::to_url() const {
  std::string url(kPrefix);
  url += "v=1&mac=";
  url += mac;
  if (relay) {
    url += "&relay=";
    url += encode(*relay);
    if (key) {
      url += "&key=";
      url += encode(*key);
    }
  }
  url += "&name=";
  url += encode(name);
  url += "&code=";
  url += encode(code);
  return url;
}

std::expected<PairingInfo, i18n::Text> PairingInfo::parse(std::string_view link) {
  const std::string_view text = util::trim(link);
  if (!text.starts_with(kPrefix)) return std::unexpected(i18n::Text(i18n::T_NOT_OURS));
  std::string_view query = text.substr(kPrefix.size());

  PairingInfo info;
  // The name is "Mac" when the link has none; an explicit "name=" yields an empty name.
  info.name = "Mac";
  std::optional<std::string> version;
  while (true) {
    // A piece without "=" is all key with an empty value. Unknown keys are ignored, and for v,
    // mac, name and code the last occurrence wins.
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::size_t eq = piece.find('=');
    const std::string_view key = piece.substr(0, eq);
    const std::string_view raw = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    if (key == "v") {
      version = decode(raw);
    } else if (key == "mac") {
      info.mac = decode(raw);
    } else if (key == "name") {
      info.name = decode(raw);
    } else if (key == "code") {
      info.code = decode(raw);
    } else if (key == "relay" || key == "key") {
      // An empty relay or key leaves the earlier one in place.
      std::string value = decode(raw);
      if (!value.empty()) (key == "relay" ? info.relay : info.key) = std::move(value);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }

  // A link with no "v" leaves version empty, and it is refused as another version too.
  if (version != "1") return std::unexpected(i18n::Text(i18n::T_OTHER_VERSION));
  // The key must parse (hex or base32) but is kept as the link wrote it.
  if (!PublicKey::parse(info.mac)) return std::unexpected(i18n::Text(i18n::T_NOT_OURS));
  if (!info.relay) info.key.reset();
  if (info.code.empty()) return std::unexpected(i18n::Text(i18n::T_NO_CODE));
  return info;
}

}  // namespace tovix::core
