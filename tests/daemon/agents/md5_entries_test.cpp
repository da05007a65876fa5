// MD5 against RFC 1321's test suite, and the entry lists that keep another
// program's JSON object as it was written.
#include <gtest/gtest.h>

#include "agents/json_entries.h"
#include "agents/md5.h"

namespace tovix::agents {
namespace {

TEST(Md5, Rfc1321TestSuite) {
  // Digests are lowercase hex of the 16-byte result.
  const std::pair<std::string, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {[] {
         // Eighty bytes, so the message and its padding span two 64-byte blocks.
         std::string s;
         for (int i = 0; i < 8; ++i) s += "1234567890";
         return s;
       }(),
       "57edf4a22be3c955ac49da2e2107b67a"},
      // 55, 56 and 64 bytes: the padding's edges.
      {std::string(55, 'x'), "04364420e25c512fd958a70738aa8f72"},
      {std::string(56, 'x'), "668a72d5ba17f08e62dabcafad6db14b"},
      {std::string(64, 'x'), "c1bb4f81d892b2d57947682aeb252456"},
  };
  // On failure the input's length is printed rather than the input, which can be long.
  for (const auto& [text, digest] : cases) EXPECT_EQ(md5_hex(text), digest) << text.size();
}

TEST(JsonEntries, KeepOrderTextAndRepeatedKeys) {
  // Each value's raw text is kept, with the spaces inside the array and the escape as written. The
  // repeated key "b" stays as a second entry in input order.
  const auto entries = read_json_list(" {\"b\" : [1, 2] ,\"a\":\"x\\n\", \"b\":null}\n");
  ASSERT_TRUE(entries) << entries.error();
  EXPECT_EQ(*entries, (JsonEntries{{"b", "[1, 2]"}, {"a", "\"x\\n\""}, {"b", "null"}}));
  // Whitespace around the separators is dropped, but each value's text is written back exactly as
  // read.
  EXPECT_EQ(json_object_text(*entries), R"({"b":[1, 2],"a":"x\n","b":null})");
  // Indented output uses two spaces, a space after the colon and a final newline.
  EXPECT_EQ(json_object_text_indented({{"k", "1"}}), "{\n  \"k\": 1\n}\n");
  // Rejected: an array at top level, trailing text, a missing value, empty input and an unclosed
  // object.
  for (const char* bad : {"[]", "{\"a\":1} x", "{\"a\":}", "", "{\"a\":1"}) {
    EXPECT_FALSE(read_json_list(bad)) << bad;
  }
}

}  // namespace
}  // namespace tovix::agents
