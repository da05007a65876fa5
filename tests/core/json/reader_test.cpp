/*
 * Pins the record reader's behaviour: from_text fills a type through its json_record descriptor,
 * and a failure carries a message plus line and column that must match these texts exactly. Sample
 * covers each field kind, and EnumNames supplies the enum spellings. A nesting limit of 128 levels
 * counts the record itself. The generic parse keeps the last of repeated keys and keeps integer
 * kinds, and a record built with array form allowed also reads a positional array.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include "json/record.h"

namespace tovix::json {
namespace {

// A small record with one field of each kind the readers distinguish.
enum class Level { Ask, Edits, Full };

// Its one field is kDefault, so an empty object reads as an Inner with an empty label.
struct Inner {
  std::string label;
  static const Record<Inner>& json_record() {
    static const Record<Inner> r("Inner", {field("label", &Inner::label, kDefault)});
    return r;
  }
};

// name and at carry no flag and must be present; the optional fields accept null or absence; flag
// may be absent through kDefault, but null for it is still refused.
struct Sample {
  std::string name;
  std::int64_t at = 0;
  std::optional<std::uint32_t> count;
  bool flag = false;
  std::optional<std::vector<std::string>> tags;
  std::optional<Inner> inner;
  std::optional<Level> level;
  static const Record<Sample>& json_record() {
    static const Record<Sample> r("Sample", {
        field("name", &Sample::name),
        field("at", &Sample::at),
        field("count", &Sample::count),
        field("flag", &Sample::flag, kDefault),
        field("tags", &Sample::tags),
        field("inner", &Sample::inner),
        field("level", &Sample::level),
    });
    return r;
  }
};

}  // namespace

// Index i spells the enumerator with value i; matching is case-sensitive, so "Full" is an unknown
// variant, and the same list forms the "expected one of" message.
template <>
struct EnumNames<Level> {
  static constexpr std::array<std::string_view, 3> names{"ask", "edits", "full"};
};

namespace {

// Success becomes "ok"; display() appends the line and column to the message.
std::string error_of(std::string_view text) {
  auto r = from_text<Sample>(text);
  return r ? std::string("ok") : r.error().display();
}

TEST(RecordReader, ErrorTexts) {
  struct Case {
    std::string_view text, error;
  };
  // Columns count from 1: a scalar error points at the value's last byte ({"name":5 reports column
  // 9, the 5), a sequence or map is reported at column 8, the colon before its bracket, and an
  // empty text at column 0. Floats are shown from their value, so 1e3 appears as 1000.0.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"name":"a","at":1})", "ok"},
      {R"({"name":5,"at":1})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":-5,"at":1})", "invalid type: integer `-5`, expected a string at line 1 column 10"},
      {R"({"name":1.5,"at":1})",
       "invalid type: floating point `1.5`, expected a string at line 1 column 11"},
      {R"({"name":1e3,"at":1})",
       "invalid type: floating point `1000.0`, expected a string at line 1 column 11"},
      {R"({"name":null,"at":1})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":true,"at":1})",
       "invalid type: boolean `true`, expected a string at line 1 column 12"},
      {R"({"name":[1],"at":1})", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"name":{},"at":1})", "invalid type: map, expected a string at line 1 column 8"},
      {R"({"name":"a","at":"1"})",
       "invalid type: string \"1\", expected i64 at line 1 column 20"},
      {R"({"name":"a","at":1.0})",
       "invalid type: floating point `1.0`, expected i64 at line 1 column 20"},
      {R"({"name":"a","at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 36"},
      {R"({"name":"a","at":-9223372036854775808})", "ok"},
      {R"({"name":"a","at":1,"count":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 37"},
      {R"({"name":"a","at":1,"count":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 29"},
      {R"({"name":"a","at":1,"count":4294967295})", "ok"},
      {R"({"name":"a","at":1,"flag":null})",
       "invalid type: null, expected a boolean at line 1 column 30"},
      {R"({"name":"a","at":1,"tags":"x"})",
       "invalid type: string \"x\", expected a sequence at line 1 column 29"},
      {R"({"name":"a","at":1,"tags":["x",1]})",
       "invalid type: integer `1`, expected a string at line 1 column 32"},
      {R"({"name":"a","at":1,"inner":5})",
       "invalid type: integer `5`, expected struct Inner at line 1 column 28"},
      {R"({"name":"a","at":1,"inner":{"label":"x","label":"y"}})",
       "duplicate field `label` at line 1 column 47"},
      {R"({"name":"a","at":1,"level":"Full"})",
       "unknown variant `Full`, expected one of `ask`, `edits`, `full` at line 1 column 33"},
      {R"({"name":"a","name":"b","at":1})", "duplicate field `name` at line 1 column 18"},
      {R"({"at":1})", "missing field `name` at line 1 column 8"},
      {"{\n  \"at\": 1\n}", "missing field `name` at line 3 column 1"},
      {"{\n  \"name\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 11"},
      {R"({"name":"a","at":1} x)", "trailing characters at line 1 column 21"},
      {R"({"name":"a","at":1}{})", "trailing characters at line 1 column 20"},
      {"{\"name\":\"a\",\"at\":1} \t\r\n", "ok"},
      {R"({"name":"a","at":1)", "EOF while parsing an object at line 1 column 18"},
      {R"({"name":"a","at":1,})", "trailing comma at line 1 column 20"},
      {R"({"name" "a"})", "expected `:` at line 1 column 9"},
      {R"({"name":"a" "at":1})", "expected `,` or `}` at line 1 column 13"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"name":tru})", "expected ident at line 1 column 12"},
      {R"({"name":"a)", "EOF while parsing a string at line 1 column 10"},
      {"{\"name\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {R"({"name":"\q"})", "invalid escape at line 1 column 11"},
      {R"({"name":"\ud800"})", "unexpected end of hex escape at line 1 column 16"},
      {R"({"name":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 15"},
      {"{\"name\":\"\xff\"}", "invalid unicode code point at line 1 column 11"},
      {R"({"name":"a","at":01})", "invalid number at line 1 column 19"},
      {R"({"name":"a","at":1.})", "invalid number at line 1 column 20"},
      {R"({"name":"a","at":-})", "invalid number at line 1 column 19"},
      {R"({"name":"a","at":1e999})", "number out of range at line 1 column 22"},
      {R"(["a",1])", "invalid type: sequence, expected struct Sample at line 1 column 0"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {R"(x)", "expected value at line 1 column 1"},
      {R"({"name":"a","at":1,"other":{"deep":[1,{"x":null}]},"more":"\u00e9"})", "ok"},
      // Skipped values: a comma before a closing bracket is a missing value or key.
      {R"({"name":"a","at":1,"other":[1,]})", "expected value at line 1 column 31"},
      {R"({"name":"a","at":1,"other":{"a":1,}})", "key must be a string at line 1 column 35"},
      {R"({"name":"a","at":1,"other":1e999,"x":"\ud800"})", "ok"},
      {R"({"name":"a","at":1,"other":[1 2]})", "expected `,` or `]` at line 1 column 31"},
      {R"({"name":"a","at":1,"other":[1)", "EOF while parsing a list at line 1 column 29"},
  };
  // The last cases are unknown keys: their values are skipped with the syntax still checked, so a
  // trailing comma fails, while an overflowing number or a lone surrogate inside them is accepted.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(RecordReader, ValuesAndDefaults) {
  auto s = from_text<Sample>(
      R"({"at":-3,"name":"\u00e9\ud83d\ude00\n","tags":null,"count":null,"inner":{},"level":"edits"})");
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->name, "\xc3\xa9\xf0\x9f\x98\x80\n");
  EXPECT_EQ(s->at, -3);
  // null for an optional field reads as empty, the same as leaving the key out.
  EXPECT_FALSE(s->count);
  EXPECT_FALSE(s->flag);
  EXPECT_FALSE(s->tags);
  ASSERT_TRUE(s->inner);
  // The inner {} is read with Inner's defaults.
  EXPECT_EQ(s->inner->label, "");
  EXPECT_EQ(s->level, Level::Edits);
}

TEST(RecordReader, NestingLimit) {
  // The record counts as one level; 128 levels in all are fine, 129 are not.
  auto nested = [](int levels) {
    std::string text = R"({"name":"a","at":1,"x":)";
    // One bracket fewer than the level count, since the record object is itself a level.
    text += std::string(static_cast<std::size_t>(levels - 1), '[');
    text += std::string(static_cast<std::size_t>(levels - 1), ']');
    return text + "}";
  };
  EXPECT_EQ(error_of(nested(128)), "ok");
  // The prefix is 23 characters, so in nested(129) the 128th bracket, the one at level 129, stands
  // at column 151, where the error is reported.
  EXPECT_EQ(error_of(nested(129)), "recursion limit exceeded at line 1 column 151");
  // Deep input of any size fails cleanly, without exhausting the stack.
  EXPECT_EQ(parse(std::string(1'000'000, '[')).error().message(), "recursion limit exceeded");
}

TEST(VariantReader, AcceptedFormsAndErrors) {
  struct Case {
    std::string_view text, result;
  };
  // A variant reads from a string, with escapes decoded before matching, or from an object with
  // exactly one key whose value is null; any other shape is "expected value", and message()
  // carries no position.
  const Case cases[] = {
      {R"("ask")", "ask"},
      {"\n  \"full\"", "full"},
      {R"("\u0065dits")", "edits"},
      {R"({"edits":null})", "edits"},
      {R"({ "full" : null })", "full"},
      {R"("Full")", "unknown variant `Full`, expected one of `ask`, `edits`, `full`"},
      {R"("edit")", "unknown variant `edit`, expected one of `ask`, `edits`, `full`"},
      {R"({"edits":1})", "invalid type: integer `1`, expected unit"},
      {R"({})", "expected value"},
      {R"({"edits":null,"ask":null})", "expected value"},
      {R"({"edits" null})", "expected `:`"},
      {R"({"edits")", "EOF while parsing an object"},
      {R"({5:null})", "key must be a string"},
      {"2", "expected value"},
      {"true", "expected value"},
      {"null", "expected value"},
      {"[]", "expected value"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto level = from_text<Level>(c.text);
    // enum_name maps a value back to its spelling, so successes and errors compare as one string.
    const std::string got = level ? std::string(enum_name(*level)) : level.error().message();
    EXPECT_EQ(got, c.result) << c.text;
  }
}

TEST(ValueParser, LastKeyWinsAndNumbersKeepKinds) {
  // "b" repeats and the last value wins; 18446744073709551615 exceeds int64, so it is kept as an
  // unsigned integer.
  auto v = parse(R"({"b":1,"a":-2,"c":1.5,"b":18446744073709551615,"d":[true,null,"x"]})");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["b"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE((*v)["a"].is_number_integer());
  EXPECT_TRUE((*v)["c"].is_number_float());
  // write sorts keys by byte and keeps integer and float kinds apart.
  EXPECT_EQ(write(*v), R"({"a":-2,"b":18446744073709551615,"c":1.5,"d":[true,null,"x"]})");
  // Columns point at the offending byte: the second [ at 5, the ] after the comma at 4, the 2 at
  // 4, and the end of input after column 2.
  EXPECT_EQ(parse("[1] [2]").error().display(), "trailing characters at line 1 column 5");
  EXPECT_EQ(parse("[1,]").error().display(), "trailing comma at line 1 column 4");
  EXPECT_EQ(parse("[1 2]").error().display(), "expected `,` or `]` at line 1 column 4");
  EXPECT_EQ(parse("[1").error().display(), "EOF while parsing a list at line 1 column 2");
}

TEST(RecordReader, ArrayFormWhenAllowed) {
  struct Pair {
    std::string a;
    std::optional<std::int64_t> b;
  };
  // The trailing true lets Pair be read from a JSON array of its fields in declared order, as well
  // as from an object.
  const Record<Pair> rec("Pair", {field("a", &Pair::a), field("b", &Pair::b)}, true);
  auto read = [&](std::string_view text) -> std::string {
    Reader r(text);
    Pair p;
    auto s = rec.read(r, p);
    // place attaches the reader's position to the error so that display() can show line and
    // column.
    if (!s) return r.place(s.error()).display();
    return p.a + "/" + (p.b ? std::to_string(*p.b) : "none");
  };
  EXPECT_EQ(read(R"(["x",null])"), "x/none");
  EXPECT_EQ(read(R"(["x",2])"), "x/2");
  // Too few elements reports the length at the closing bracket; an extra element is reported as
  // trailing characters at its own column, 8.
  EXPECT_EQ(read(R"(["x"])"), "invalid length 1, expected struct Pair with 2 elements at line 1 column 5");
  EXPECT_EQ(read(R"(["x",1,2])"), "trailing characters at line 1 column 8");
}

}  // namespace
}  // namespace tovix::json
