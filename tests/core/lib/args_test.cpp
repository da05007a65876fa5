/*
 * Checks Args, the record read from request JSON: an empty object gives the default record, each
 * camelCase key fills its member, unknown keys are skipped at any depth, errors match exact texts
 * with positions, and nesting past 128 levels is refused. Its written form lists every key in
 * declared order and reads back to an equal record.
 */
#include "lib/args.h"

#include <gtest/gtest.h>

namespace tovix::core {
namespace {

std::string outcome(std::string_view text) {
  auto args = Args::parse(text);
  return args ? std::string("ok") : args.error().display();
}

TEST(Args, EmptyObjectIsAllAbsent) {
  auto args = Args::parse(" {} \n");
  ASSERT_TRUE(args);
  // Surrounding whitespace is allowed, and with no keys every member keeps its default, so the
  // result equals Args{}.
  EXPECT_EQ(*args, Args{});
}

TEST(Args, ReadsEveryKindOfField) {
  // The "unknown" key and the extra "x" inside an image are skipped; the empty image object reads
  // with an empty mime type and empty data.
  auto args = Args::parse(R"({
    "protocol": 2, "code": "AB-12", "name": "Ann's phone", "phoneId": "p1", "chatId": "c1",
    "text": "hi\nthere", "includeArchived": true, "etag": "e", "diff": true, "after": "m1",
    "pageTag": "t", "before": "m0", "permissionId": "perm", "optionId": "allow",
    "projectPath": "/p", "model": "m", "mode": "plan", "effort": "high", "token": "tok",
    "credential": "cred", "pushKey": "k", "kinds": ["needsYou", "finished"], "pushEnv": "relay",
    "agent": "claude", "access": "full", "images": [{"data": "AA==", "mimeType": "image/png", "x": 1}, {}],
    "messageId": "msg", "thumbnail": true, "requestId": "r", "path": "/f", "lang": "ja",
    "relayKeys": false, "unknown": {"deep": [1, {"x": null}]}
  })");
  ASSERT_TRUE(args) << args.error().display();
  EXPECT_EQ(args->protocol, 2u);
  EXPECT_EQ(args->text, "hi\nthere");
  EXPECT_TRUE(args->include_archived && args->diff && args->thumbnail);
  EXPECT_EQ(args->kinds, (std::vector<std::string>{"needsYou", "finished"}));
  ASSERT_TRUE(args->images);
  // ImageArg is built mime type first, then data, whatever order the JSON keys came in.
  EXPECT_EQ(*args->images, (std::vector<ImageArg>{{"image/png", "AA=="}, {"", ""}}));
  EXPECT_EQ(args->relay_keys, false);
  EXPECT_EQ(args->lang, "ja");
  // Writing and reading again gives the same record.
  auto again = Args::parse(args->to_json_text());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *args);
}

TEST(Args, Refusals) {
  struct Case {
    std::string_view text, result;
  };
  // Null is refused for includeArchived, which is written as false when unset, but accepted for
  // relayKeys and protocol, which are written as null when absent; a duplicate is reported at the
  // closing quote of the repeated key, column 22.
  const Case cases[] = {
      {R"({"chatId":5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"({"chatId":"a","chatId":"b"})", "duplicate field `chatId` at line 1 column 22"},
      {R"({"includeArchived":null})", "invalid type: null, expected a boolean at line 1 column 23"},
      {R"({"relayKeys":null})", "ok"},
      {R"({"relayKeys":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 18"},
      {R"({"protocol":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
      {R"({"protocol":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 14"},
      {R"({"protocol":2.5})", "invalid type: floating point `2.5`, expected u32 at line 1 column 15"},
      {R"({"protocol":null})", "ok"},
      {R"({"kinds":"a"})", "invalid type: string \"a\", expected a sequence at line 1 column 12"},
      {R"({"kinds":["a",1]})", "invalid type: integer `1`, expected a string at line 1 column 15"},
      {R"({"images":[{"mimeType":null}]})",
       "invalid type: null, expected a string at line 1 column 27"},
      {R"({"images":[5]})", "invalid type: integer `5`, expected struct ImageArg at line 1 column 12"},
      {R"({"images":[{"data":"a","data":"b"}]})", "duplicate field `data` at line 1 column 29"},
      {R"({} {})", "trailing characters at line 1 column 4"},
      {R"({}x)", "trailing characters at line 1 column 3"},
      {"{}\r\n\t ", "ok"},
      {"[]", "invalid type: sequence, expected struct Args at line 1 column 0"},
      {"null", "invalid type: null, expected struct Args at line 1 column 4"},
      {" ", "EOF while parsing a value at line 1 column 1"},
      {R"({"chatId":"a")", "EOF while parsing an object at line 1 column 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.result) << c.text;
}

TEST(Args, DepthLimit) {
  auto nested = [](int levels) {
    return R"({"x":)" + std::string(static_cast<std::size_t>(levels - 1), '[') +
           std::string(static_cast<std::size_t>(levels - 1), ']') + "}";
  };
  // {"x": is five characters, so in nested(129) the 128th bracket, at level 129 counting the
  // object, stands at column 133, where the error is placed.
  EXPECT_EQ(outcome(nested(128)), "ok");
  EXPECT_EQ(outcome(nested(129)), "recursion limit exceeded at line 1 column 133");
}

TEST(Args, WrittenFormHasAllKeysInOrder) {
  Args args;
  args.code = "AB";
  // Absent optionals are written as null and plain booleans as false, so the form has every key.
  EXPECT_EQ(args.to_json_text(),
            R"({"protocol":null,"code":"AB","name":null,"phoneId":null,"chatId":null,)"
            R"("text":null,"includeArchived":false,"etag":null,"diff":false,"after":null,)"
            R"("pageTag":null,"before":null,"permissionId":null,"optionId":null,)"
            R"("projectPath":null,"model":null,"mode":null,"effort":null,"token":null,)"
            R"("credential":null,"pushKey":null,"kinds":null,"pushEnv":null,"agent":null,)"
            R"("access":null,"images":null,"messageId":null,"thumbnail":false,)"
            R"("requestId":null,"path":null,"lang":null,"relayKeys":null})");
  args.images = std::vector<ImageArg>{{"image/jpeg", "/9j/"}};
  args.kinds = std::vector<std::string>{"finished"};
  args.protocol = 2;
  args.relay_keys = true;
  const std::string text = args.to_json_text();
  // An image is written with mimeType before data.
  EXPECT_NE(text.find(R"("images":[{"mimeType":"image/jpeg","data":"/9j/"}])"), std::string::npos);
  EXPECT_NE(text.find(R"("kinds":["finished"])"), std::string::npos);
  // protocol is the first declared field and relayKeys the last.
  EXPECT_TRUE(text.starts_with(R"({"protocol":2,)"));
  EXPECT_TRUE(text.ends_with(R"("relayKeys":true})"));
}

}  // namespace
}  // namespace tovix::core
