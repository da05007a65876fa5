/*
 * Tests pairing links. to_url writes the scheme and "pair?", then v=1, mac, relay and key only
 * when a relay is set, name and code, percent-encoding everything outside letters, digits and
 * "-._~". parse accepts keys in any order and lets a later pair win, except that an empty relay or
 * key does not replace an earlier one. It decodes values but not keys and replaces ill-formed
 * UTF-8 with U+FFFD. It checks in order the scheme, the version, the mac key and the code, each
 * failure giving a translatable Text.
 */
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>

#include "i18n/rows.h"
#include "lib/keys.h"
#include "lib/pairing.h"

namespace tovix::core {
namespace {

using i18n::Text;
using i18n::TextEntry;

// A fixed key derived from a seed whose first byte is 7 and the rest zero, so every run uses the
// same mac.
std::string mac_hex() {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 7;
  return SecretKey(seed).public_key().to_hex();
}

// The same key as unpadded base32, the other form a key text may take.
std::string mac_base32(bool upper) {
  // Encodes the same 32 bytes as base32 without padding. 256 bits fill 51 groups of 5 with 1 bit
  // left over. That bit is shifted up by 4 into a final 52nd character, whose padding bits are
  // zero.
  const char* alphabet = upper ? "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567" : "abcdefghijklmnopqrstuvwxyz234567";
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 7;
  const auto bytes = SecretKey(seed).public_key().bytes();
  std::string out;
  // Only the pending low bits are read, masked with 31, so it does not matter that the unsigned
  // buffer wraps as older bits shift out.
  unsigned buffer = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out += alphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  if (bits > 0) out += alphabet[(buffer << (5 - bits)) & 31];
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The mac defaults to its hex form; the base32 rows pass their own text.
PairingInfo info(std::string name, std::string code, std::optional<std::string> relay = std::nullopt,
                 std::optional<std::string> key = std::nullopt, std::string mac = mac_hex()) {
  return PairingInfo{std::move(mac), std::move(name), std::move(code), std::move(relay), std::move(key)};
}

TEST(PairingLink, WritesTheLinkForm) {
  const std::string mac = mac_hex();
  struct Case {
    PairingInfo info;
    std::string want;
  };
  // Rows cover: a key without a relay is left out; reserved characters in relay and key are
  // escaped; a UTF-8 name is escaped byte by byte, with "'", space, '&' and '%' escaped and "-._~"
  // kept.
  const Case cases[] = {
      {info("My Mac", "ab12"), "tovix://pair?v=1&mac=" + mac + "&name=My%20Mac&code=ab12"},
      {info("Mac", "c", "https://relay.example:8443/x?y=1", "k+/="),
       "tovix://pair?v=1&mac=" + mac +
           "&relay=https%3A%2F%2Frelay.example%3A8443%2Fx%3Fy%3D1&key=k%2B%2F%3D&name=Mac&code=c"},
      {info("Mac", "c", "r"), "tovix://pair?v=1&mac=" + mac + "&relay=r&name=Mac&code=c"},
      // A key without a relay is not written.
      {info("Mac", "c", std::nullopt, "k"), "tovix://pair?v=1&mac=" + mac + "&name=Mac&code=c"},
      {info("Zoë's -._~ & 100%", ""),
       "tovix://pair?v=1&mac=" + mac + "&name=Zo%C3%AB%27s%20-._~%20%26%20100%25&code="},
  };
  for (const Case& c : cases) EXPECT_EQ(c.info.to_url(), c.want);
}

// Every row must survive to_url followed by parse unchanged, including blanks, '&', '=', '+', '%',
// control characters and non-Latin names.
TEST(PairingLink, ReadsBackWhatItWrites) {
  const PairingInfo cases[] = {
      info("Mac", "123456"),
      info("Ann's MacBook Pro", "a b&c=d+e%f"),
      info("", "x"),
      info("中文 名前 이름 \t\n", "code"),
      info("Mac", "c", "https://r.example/?a=b&c", "0123abcd"),
      info("Mac", "c", "https://r.example"),
      // The key text is kept as the link carries it, not rewritten as hex.
      info("Mac", "c", std::nullopt, std::nullopt, mac_base32(false)),
      info("Mac", "c", std::nullopt, std::nullopt, mac_base32(true)),
  };
  // The error printed on failure is the parse error Text.
  for (const PairingInfo& want : cases) {
    const std::string url = want.to_url();
    auto got = PairingInfo::parse(url);
    ASSERT_TRUE(got.has_value()) << url << ": " << got.error();
    EXPECT_EQ(*got, want) << url;
  }
}

TEST(PairingLink, ParseTable) {
  const std::string mac = mac_hex();
  const std::string ok = "tovix://pair?v=1&mac=" + mac;
  // The UTF-8 bytes of U+FFFD, the replacement character.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    std::string link;
    std::optional<PairingInfo> want;  // else `error`
    const TextEntry* error = nullptr;
  };
  const Case cases[] = {
      {"plain", ok + "&name=Mac&code=c", info("Mac", "c")},
      {"trailing line feed", ok + "&code=c\n", info("Mac", "c")},
      {"Unicode white space around", "\xE3\x80\x80 \t" + ok + "&code=c\xC2\xA0\r\n", info("Mac", "c")},
      {"name defaults to Mac", ok + "&code=c", info("Mac", "c")},
      {"empty name", ok + "&name=&code=c", info("", "c")},
      {"plus is a blank", ok + "&name=My+Mac&code=c", info("My Mac", "c")},
      {"later pair wins", ok + "&code=a&name=x&code=b&name=y", info("y", "b")},
      {"keys are order-free", "tovix://pair?code=c&name=n&mac=" + mac + "&v=1", info("n", "c")},
      {"empty pieces and unknown keys", ok + "&&x=1&&=2&code=c&", info("Mac", "c")},
      {"keys are not decoded", ok + "&%63ode=x&code=c", info("Mac", "c")},
      {"version is decoded", "tovix://pair?v=%31&mac=" + mac + "&code=c", info("Mac", "c")},
      {"first = splits", ok + "&code=a=b", info("Mac", "a=b")},
      {"percent escapes either case", ok + "&name=%41%e2%82%AC&code=c", info("A\xE2\x82\xAC", "c")},
      {"stray percent stays", ok + "&name=100%&code=%4", info("100%", "%4")},
      {"percent with non-hex stays", ok + "&name=%zz%4g%&code=c", info("%zz%4g%", "c")},
      {"bad UTF-8 replaced", ok + "&name=%FFa%C3&code=%E2%82", info(fffd + "a" + fffd, fffd)},
      {"each ill-formed part replaced", ok + "&name=%E0%80%ED%A0%80&code=c", info(fffd + fffd + fffd + fffd + fffd, "c")},
      {"raw bad bytes replaced", ok + "&name=\xC3(&code=c", info(fffd + "(", "c")},
      {"relay and key", ok + "&relay=https%3A%2F%2Fr&key=k&code=c", info("Mac", "c", "https://r", "k")},
      {"empty relay keeps the earlier", ok + "&relay=r1&relay=&key=k&key=&code=c", info("Mac", "c", "r1", "k")},
      {"key without relay dropped", ok + "&key=k&code=c", info("Mac", "c")},
      {"empty relay alone is absent", ok + "&relay=&code=c", info("Mac", "c")},
      {"base32 key in capitals", "tovix://pair?v=1&mac=" + mac_base32(true) + "&code=c",
       info("Mac", "c", std::nullopt, std::nullopt, mac_base32(true))},

      {"empty text", "", std::nullopt, &i18n::T_NOT_OURS},
      {"another scheme", "https://pair?v=1&mac=" + mac + "&code=c", std::nullopt, &i18n::T_NOT_OURS},
      {"scheme in capitals", "TOVIX://pair?v=1&mac=" + mac + "&code=c", std::nullopt, &i18n::T_NOT_OURS},
      {"slash before query", "tovix://pair/?v=1&mac=" + mac + "&code=c", std::nullopt, &i18n::T_NOT_OURS},
      {"no query mark", "tovix://pair", std::nullopt, &i18n::T_NOT_OURS},
      {"no mac", "tovix://pair?v=1&code=c", std::nullopt, &i18n::T_NOT_OURS},
      {"mac in upper-case hex", "tovix://pair?v=1&mac=" + upper(mac) + "&code=c", std::nullopt, &i18n::T_NOT_OURS},
      {"mac too short", "tovix://pair?v=1&mac=" + mac.substr(1) + "&code=c", std::nullopt, &i18n::T_NOT_OURS},
      {"mac not a key", "tovix://pair?v=1&mac=" + std::string(64, 'g') + "&code=c", std::nullopt, &i18n::T_NOT_OURS},
      {"mac not a key, no code", "tovix://pair?v=1&mac=x", std::nullopt, &i18n::T_NOT_OURS},

      {"other version", "tovix://pair?v=2&mac=" + mac + "&code=c", std::nullopt, &i18n::T_OTHER_VERSION},
      {"no version", "tovix://pair?mac=" + mac + "&code=c", std::nullopt, &i18n::T_OTHER_VERSION},
      {"version before everything", "tovix://pair?", std::nullopt, &i18n::T_OTHER_VERSION},
      {"version with a blank", "tovix://pair?v=1+&mac=" + mac + "&code=c", std::nullopt, &i18n::T_OTHER_VERSION},
      {"version without value", "tovix://pair?v&mac=" + mac + "&code=c", std::nullopt, &i18n::T_OTHER_VERSION},

      {"no code", ok + "&name=n", std::nullopt, &i18n::T_NO_CODE},
      {"empty code", ok + "&code=", std::nullopt, &i18n::T_NO_CODE},
      {"code without =", ok + "&code", std::nullopt, &i18n::T_NO_CODE},
  };
  // SCOPED_TRACE tags each failure with the row's name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = PairingInfo::parse(c.link);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      // Errors are compared as Text values built from the table entry, not as rendered strings.
      EXPECT_EQ(got.error(), Text(*c.error));
    }
  }
}

// The version check fails before any mac or code is needed. The same error renders in English or
// Japanese depending on the language asked for.
TEST(PairingLink, ErrorsRenderInThePhonesLanguage) {
  auto got = PairingInfo::parse("tovix://pair?v=9");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().render(i18n::Lang::English), "This code is from a different version of Tovix.");
  EXPECT_EQ(got.error().render(i18n::Lang::Japanese), "このコードは別のバージョンの Tovix のものです。");
}

}  // namespace
}  // namespace tovix::core
