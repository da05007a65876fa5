/*
 * Tests for device keys. A secret is a seed of 64 lower-case hex characters, and surrounding ASCII
 * or Unicode whitespace is trimmed. From it the code derives a public key and uses it to sign and
 * verify. Public keys parse from lower-case hex or from unpadded base32 in either case, and a
 * value must be a curve point. The tests compare this point check with libsodium and show that
 * small-order keys parse but never verify. They also cover the millisecond conversion of system
 * time and the fixed port of a keyed relay entry.
 */
#include "lib/keys.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "util/encoding.h"

namespace tovix::core {
namespace {

// RFC 8032 section 7.1, test 1.
constexpr std::string_view kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The public key and the signature of the empty message for kSeed, used as known answers.
constexpr std::string_view kPublic =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kEmptySig =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
    "6bd25bf5f0595bbe24655141438e7a100b";

TEST(Keys, KnownAnswerSignAndVerify) {
  auto key = parse_secret(kSeed);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->public_key().to_hex(), kPublic);
  EXPECT_EQ(key->to_hex(), kSeed);
  const Signature sig = key->sign("");
  // Signing is deterministic: the empty message always gives kEmptySig under this seed.
  EXPECT_EQ(util::hex_encode(sig), kEmptySig);
  EXPECT_TRUE(key->public_key().verify("", sig));
  EXPECT_FALSE(key->public_key().verify("x", sig));
  // A span of 63 bytes is refused, so verify checks the signature length and does not read past
  // it.
  EXPECT_FALSE(key->public_key().verify("", std::span(sig).first(63)));
}

TEST(Keys, ParseSecretTrimsAndRefuses) {
  const std::string seed(kSeed);
  // The trim removes the ASCII blank, tab and line feed, and also the ideographic space U+3000 and
  // the paragraph separator U+2029.
  for (const std::string& ok : {seed, seed + "\n", "  " + seed + " \t", "\u3000" + seed + "\u2029"}) {
    auto key = parse_secret(ok);
    ASSERT_TRUE(key) << ok;
    EXPECT_EQ(key->to_hex(), seed);
  }
  std::string upper = seed;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // All refused with the same Failed("bad device key"): upper case, 62 or 66 characters, a 0x
  // prefix, a non-hex character, 63 characters, a blank inside the seed, and empty text.
  for (const std::string& bad : {upper, seed.substr(0, 62), seed + "00", "0x" + seed.substr(2),
                                 "0x" + seed, seed.substr(0, 63) + "g", seed.substr(0, 63),
                                 seed.substr(0, 32) + " " + seed.substr(32), std::string()}) {
    auto key = parse_secret(bad);
    ASSERT_FALSE(key) << bad;
    EXPECT_TRUE(key.error().is_failed());
    EXPECT_EQ(key.error().display(), "bad device key");
  }
  // device_public_key turns a bad seed into the same error value.
  EXPECT_EQ(device_public_key(upper).error(), RemoteError::Failed("bad device key"));
}

// Two calls give different random seeds. Both the seed and the derived public key are 64 hex
// characters, and trimming makes a trailing line feed give the same public key.
TEST(Keys, GeneratedKeysAreLowercaseHexAndStable) {
  const std::string a = generate_device_key();
  const std::string b = generate_device_key();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 64u);
  EXPECT_TRUE(util::hex_decode(a));
  auto pub = device_public_key(a);
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->size(), 64u);
  EXPECT_TRUE(util::hex_decode(*pub));
  EXPECT_EQ(*pub, *device_public_key(a + "\n"));
  EXPECT_EQ(*device_public_key(kSeed), kPublic);
}

TEST(Keys, PublicKeyTextForms) {
  const std::string base32 = "25NJQAMCWEFLPVKL73J4SZAHHIHOC4XT3KTCGJNPAINGR5YHKENA";
  std::string lower = base32;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string& ok : {std::string(kPublic), base32, lower}) {
    auto key = PublicKey::parse(ok);
    ASSERT_TRUE(key) << ok;
    EXPECT_EQ(key->to_hex(), kPublic);
  }
  std::string upper_hex(kPublic);
  for (char& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Hex for the point with y = 2, which has no x on the curve, so it must be refused as not a
  // point.
  const std::string y2 = "02" + std::string(62, '0');  // y = 2 has no x on the curve
  // 32 bytes are 256 bits, which base32 writes as 52 characters holding 260 bits. The last
  // character holds 1 data bit and 4 padding bits, and those must be zero, so a final "B" is
  // refused. Wrong lengths, padding '=', upper-case hex and empty text are refused as well.
  for (const std::string& bad : {upper_hex, std::string(kPublic.substr(1)), std::string(kPublic) + "0",
                                 base32.substr(0, 51) + "B",  // non-zero trailing bits
                                 base32.substr(0, 51), base32 + "A", base32 + "=", y2,
                                 std::string()}) {
    EXPECT_FALSE(PublicKey::parse(bad)) << bad;
  }
}

// Checks only one direction: every value that libsodium calls valid must parse. parse may accept
// more, such as the small-order keys tested below.
TEST(Keys, PointCheckAgreesWithLibsodium) {
  // Every key libsodium calls a valid point must parse; about half of all random
  // y coordinates lie on the curve.
  ASSERT_GE(sodium_init(), 0);
  int on_curve = 0;
  for (int i = 0; i < 400; ++i) {
    std::array<std::uint8_t, 32> bytes{};
    util::random_bytes(bytes);
    const bool parsed = PublicKey::parse(util::hex_encode(bytes)).has_value();
    if (crypto_core_ed25519_is_valid_point(bytes.data())) {
      EXPECT_TRUE(parsed);
    }
    on_curve += parsed;
  }
  // 400 random values with about half on the curve is close to 200; the range 120 to 280 leaves
  // room for chance.
  EXPECT_GT(on_curve, 120);
  EXPECT_LT(on_curve, 280);
}

TEST(Keys, SmallOrderKeyParsesButNeverVerifies) {
  // y = 0 (order 4) and y = 1 (the identity) are curve points of small order.
  for (const std::string& text : {std::string(64, '0'), "01" + std::string(62, '0')}) {
    auto key = PublicKey::parse(text);
    ASSERT_TRUE(key) << text;
    Signature sig{};
    sig[0] = 1;  // R = identity, S = 0: satisfies the equation for a small-order key
    // This signature satisfies the equation for the key, so verify must refuse small-order keys on
    // their own account.
    EXPECT_FALSE(key->verify("msg", sig));
  }
}

// unix_ms truncates to whole milliseconds, so 1 s + 999 999 999 ns gives 1999. Times before the
// epoch are clamped to 0.
TEST(Keys, UnixMilliseconds) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(unix_ms(epoch + seconds(1) + nanoseconds(999'999'999)), 1999);
  EXPECT_EQ(unix_ms(epoch), 0);
  EXPECT_EQ(unix_ms(epoch - milliseconds(1)), 0);
  EXPECT_EQ(unix_ms(epoch - hours(24 * 365)), 0);
  EXPECT_GT(now_ms(), 1'600'000'000'000);
}

// The relay entry's port is always 7842, whatever port the URL names; here the URL names 8443.
TEST(Keys, KeyedRelayAlwaysUsesQuicPort) {
  EXPECT_EQ(keyed_relay("https://relay.example:8443/", "k"),
            (RelayEntry{"https://relay.example:8443/", "k", 7842}));
}

}  // namespace
}  // namespace tovix::core
