/*
 * Checks the client command's helpers and its early failures. The test-client file is written as
 * JSON and parsed back leniently. Answers and stream lines are formatted for the terminal, and
 * refusal codes are picked out of error answers. client_command reports a missing daemon, an
 * unparsable file or a bad device key.
 */
#include "cli/client_command.h"

#include <gtest/gtest.h>

#include "support/files.h"

namespace tovix::cli {
namespace {

using test::EnvGuard;
using test::TempDir;

TEST(TestClientFile, WrittenInKeyOrderAndReadBack) {
  // A relay with no value is written as JSON null rather than left out, and is read back as
  // nullopt.
  TestClientFile f{"ab", std::nullopt, "k", "00ff"};
  EXPECT_EQ(test_client_json(f),
            "{\n  \"mac\": \"ab\",\n  \"relay\": null,\n  \"relayKey\": \"k\",\n  \"secret\": \"00ff\"\n}");
  auto back = parse_test_client(test_client_json(f));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->mac, "ab");
  EXPECT_EQ(back->relay, std::nullopt);
  EXPECT_EQ(back->relay_key, "k");
  EXPECT_EQ(back->secret, "00ff");
}

TEST(TestClientFile, OddMembersAndBadJson) {
  // A member of the wrong type, such as mac given as a number, or an explicit null reads as
  // missing: empty for the string members and nullopt for the optional ones. Unknown members like
  // other are ignored.
  auto f = parse_test_client(R"({"mac": 5, "relay": "https://r", "relayKey": null, "other": 1})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->mac, "");
  EXPECT_EQ(f->secret, "");
  EXPECT_EQ(f->relay, "https://r");
  EXPECT_EQ(f->relay_key, std::nullopt);
  EXPECT_TRUE(parse_test_client("[1]"));  // not an object: every member missing
  // Only text that isn't valid JSON fails, and its error text is never empty.
  auto bad = parse_test_client("{\"mac\": ");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().empty());
}

TEST(ClientOutput, Formatting) {
  // The elapsed milliseconds are right-aligned in six columns and widen past that: 7 gets five
  // leading spaces, while 1234567 takes seven columns.
  EXPECT_EQ(stream_line_text(7, "{}"), "     7 ms  {}\n");
  EXPECT_EQ(stream_line_text(1234567, "x"), "1234567 ms  x\n");
  // A single JSON answer is re-indented by two spaces with its keys sorted, so b follows a. Text
  // that isn't one JSON value, including two answers on separate lines, comes back unchanged.
  EXPECT_EQ(answer_text("{\"b\":1,\"a\":[true]}\n"), "{\n  \"a\": [\n    true\n  ],\n  \"b\": 1\n}");
  EXPECT_EQ(answer_text("not json"), "not json");
  EXPECT_EQ(answer_text("{\"a\":1}\n{\"b\":2}\n"), "{\"a\":1}\n{\"b\":2}\n");
  EXPECT_EQ(timing_text(12, {"direct", "direct 127.0.0.1:5", 3}),
            "(12 ms via direct 127.0.0.1:5, rtt 3 ms)\n");
  // Only the path's description is shown, never its first field, and a missing rtt is written as
  // unknown.
  EXPECT_EQ(timing_text(0, {"connecting", "no path", std::nullopt}), "(0 ms via no path, rtt unknown)\n");
}

TEST(ClientOutput, RefusalsAreToldFromAnswers) {
  struct Case {
    const char* answer;
    std::optional<std::string> code;
  };
  // A code is reported only when the answer is an object whose error is a string and whose code is
  // present. An error object, an array, an error without a code or non-JSON all give nullopt.
  const std::vector<Case> cases = {
      {R"({"error": "This Mac doesn't know the command x.", "code": "unsupported"})", "unsupported"},
      {R"({"ok": true})", std::nullopt},
      {R"({"error": "text only"})", std::nullopt},
      {R"({"error": {"step": "s"}, "code": "x"})", std::nullopt},
      {R"(["error", "code"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(error_answer_code(c.answer), c.code) << c.answer;
}

TEST(ClientOutput, StreamingCommands) {
  for (auto c : {"watch_list", "new_session", "send_message", "watch_session"}) EXPECT_TRUE(is_streaming_command(c));
  // Matching is exact, so a change of case or a trailing space makes a name non-streaming.
  for (auto c : {"get_messages", "hello", "Watch_list", "watch_list "}) EXPECT_FALSE(is_streaming_command(c));
}

TEST(ClientCommand, FailsWithoutDaemonOrWithBadFile) {
  TempDir home;
  EnvGuard env("TOVIX_HOME", home.path().string());
  EnvGuard relays("TOVIX_RELAYS", "https://relay.example/");
  // With an empty home and no test-client file, the failure is the missing daemon.
  auto r = client_command("hello", "{}", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the daemon isn't running (start it with `tovix run`)");

  test::write_file(home.path() / "test-client.json", "{oops");
  r = client_command("hello", "{}", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("line 1"), std::string::npos) << r.error();

  // With a parsable file present, its key is rejected first, and the daemon message seen above
  // doesn't appear.
  test::write_file(home.path() / "test-client.json", R"({"secret": "xyz", "mac": ""})");
  r = client_command("hello", "{}", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "bad device key");
}

}  // namespace
}  // namespace tovix::cli
