/*
 * Checks the writer: generic objects are written with keys in byte order, strings are escaped with
 * bytes that are not UTF-8 replaced, and doubles take a fixed textual form. Pretty layout uses
 * two-space indents, and records keep their declared field order, dropping kOmitDefault fields
 * that hold their default.
 */
#include "json/value.h"

#include <gtest/gtest.h>

#include <limits>

#include "json/record.h"

namespace tovix::json {
namespace {

TEST(Writer, GenericObjectsSortKeysByByte) {
  Value v;
  v["type"] = "error";
  v["message"] = "x";
  v["code"] = "busy";
  v["Z"] = 1;
  v["\xc3\xa9"] = 2;  // sorts after ASCII
  // Byte order puts uppercase before lowercase and any multi-byte key after all ASCII ones.
  EXPECT_EQ(write(v), "{\"Z\":1,\"code\":\"busy\",\"message\":\"x\",\"type\":\"error\",\"\xc3\xa9\":2}");
}

TEST(Writer, StringEscaping) {
  const std::string raw = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f", 14) + "\xe4\xbd\xa0\xf0\x9f\x98\x80";
  // Only the quote, the backslash and bytes below 0x20 are escaped; the slash, DEL and valid
  // multi-byte UTF-8 are written as they are.
  EXPECT_EQ(quote(raw), "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xe4\xbd\xa0\xf0\x9f\x98\x80\"");
  EXPECT_EQ(quote(std::string("a\0b", 3)), "\"a\\u0000b\"");
  // Bytes that are not UTF-8 become U+FFFD instead of failing.
  EXPECT_EQ(quote("a\xff" "b\xed\xa0\x80"), "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"");
}

TEST(Writer, Numbers) {
  struct Case {
    double value;
    std::string_view text;
  };
  // Whole values keep ".0"; plain notation holds up to 1e15 and exponent form starts at 1e16,
  // written without "+" or zero padding; small values switch to exponent form between 0.0001 and
  // 1.5e-7; infinity becomes null.
  for (auto c : {Case{1.0, "1.0"}, Case{-0.0, "-0.0"}, Case{0.0, "0.0"}, Case{1.5, "1.5"},
                 Case{0.1, "0.1"}, Case{100000.0, "100000.0"}, Case{1e15, "1000000000000000.0"},
                 Case{1e16, "1e16"}, Case{1.25e17, "1.25e17"}, Case{0.0001, "0.0001"},
                 Case{1.5e-7, "1.5e-7"}, Case{123.456, "123.456"},
                 Case{std::numeric_limits<double>::infinity(), "null"}}) {
    EXPECT_EQ(format_double(c.value), c.text) << c.value;
  }
  // The extreme int64 and uint64 values stay exact integers.
  Value v = Value::array({std::int64_t{-9223372036854775807 - 1}, std::uint64_t{18446744073709551615ull}, 2.5});
  EXPECT_EQ(write(v), "[-9223372036854775808,18446744073709551615,2.5]");
}

TEST(Writer, PrettyLayout) {
  OrderedValue v = OrderedValue::object();
  v["key"] = "k";
  v["list"] = OrderedValue::array({1, OrderedValue::object()});
  v["empty"] = OrderedValue::array();
  v["obj"] = {{"b", nullptr}};
  EXPECT_EQ(write_pretty(v),
            "{\n  \"key\": \"k\",\n  \"list\": [\n    1,\n    {}\n  ],\n  \"empty\": [],\n"
            "  \"obj\": {\n    \"b\": null\n  }\n}");
  EXPECT_EQ(write_pretty(Value::array()), "[]");
  EXPECT_EQ(write(v), R"({"key":"k","list":[1,{}],"empty":[],"obj":{"b":null}})");
}

struct Rec {
  std::string key;
  std::optional<std::string> maybe;
  std::vector<std::string> kinds;
  bool on = false;
  std::optional<std::int64_t> seen;
  // kOmitDefault leaves a field out when it holds its default (nullopt, an empty list or false),
  // kNullAsDefault reads null as that default, and seen, with no flags, is written even when
  // empty, as null.
  static const Record<Rec>& json_record() {
    static const Record<Rec> r("Rec", {
        field("key", &Rec::key),
        field("maybe", &Rec::maybe, kOmitDefault),
        field("kinds", &Rec::kinds, kDefault | kNullAsDefault | kOmitDefault),
        field("on", &Rec::on, kDefault | kNullAsDefault | kOmitDefault),
        field("seen", &Rec::seen),
    });
    return r;
  }
};

TEST(Writer, RecordsKeepDeclaredOrderAndOmissions) {
  EXPECT_EQ(to_text(Rec{"z", std::nullopt, {}, false, std::nullopt}), R"({"key":"z","seen":null})");
  EXPECT_EQ(to_text(Rec{"z", "m", {"a"}, true, 5}),
            R"({"key":"z","maybe":"m","kinds":["a"],"on":true,"seen":5})");
  auto back = from_text<Rec>(R"({"seen":5,"on":null,"kinds":null,"key":"z"})");
  ASSERT_TRUE(back);
  // The nulls for on and kinds read as defaults, so writing again drops them along with the absent
  // maybe.
  EXPECT_EQ(to_text(*back), R"({"key":"z","seen":5})");
  // Converting to a generic value sorts the keys.
  EXPECT_EQ(write(to_value(to_json(Rec{"z", "m", {}, true, 1}))),
            R"({"key":"z","maybe":"m","on":true,"seen":1})");
}

}  // namespace
}  // namespace tovix::json
