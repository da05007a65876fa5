/*
 * Checks the byte-to-text encodings and digests. Hex and base64 must round-trip and refuse
 * malformed input, and SHA-256 must give the same digest whether the input comes whole or in
 * pieces. Random hex must differ between calls, and the equality check must weigh every byte,
 * embedded NULs included.
 */
#include "util/encoding.h"

#include <gtest/gtest.h>

namespace tovix::util {
namespace {

TEST(Hex, RoundTripAndLowercaseOnly) {
  EXPECT_EQ(hex_encode(std::string_view("\x00\xab\xff", 3)), "00abff");
  auto ok = hex_decode("00abff");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (Bytes{0x00, 0xab, 0xff}));
  // Upper-case digits, odd length, non-hex characters and a leading space are each refused, so
  // only text of the form hex_encode writes decodes.
  for (const char* bad : {"00ABFF", "0", "zz", "0g", " 0a"}) {
    EXPECT_FALSE(hex_decode(bad)) << bad;
  }
  EXPECT_TRUE(hex_decode("")->empty());
}

TEST(Base64, KnownAnswersAndRefusals) {
  struct Case { std::string_view plain, encoded; };
  for (auto c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                 Case{"foobar", "Zm9vYmFy"}, Case{"\xfb\xff", "+/8="}}) {
    EXPECT_EQ(base64_encode(c.plain), c.encoded);
    auto back = base64_decode(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(std::string(back->begin(), back->end()), c.plain);
  }
  // Missing or excess padding, the URL-safe alphabet, a stray symbol and a trailing newline are
  // each refused.
  for (const char* bad : {"Zg", "Zg=", "Z===", "-_8=", "Zm9v!", "Zm9v\n"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(Sha256, KnownAnswerAndIncremental) {
  EXPECT_EQ(sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Hasher h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.finish(), sha256("abc"));
}

TEST(Random, HexHasRequestedLengthAndVaries) {
  // 16 random bytes come out as 32 hex digits.
  auto a = random_hex(16), b = random_hex(16);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(hex_decode(a));
}

TEST(ConstantTimeEqual, ComparesWholeSecrets) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("0123abcd", "0123abcd"));
  EXPECT_FALSE(constant_time_equal("0123abcd", "0123abce"));
  EXPECT_FALSE(constant_time_equal("0123abcd", "0123abc"));
  EXPECT_FALSE(constant_time_equal("", "x"));
  EXPECT_FALSE(constant_time_equal(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

}  // namespace
}  // namespace tovix::util
