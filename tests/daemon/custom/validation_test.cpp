// The input checks of custom agents and the Claude start command, one table per
// rule group: the first failing check is the answer.
#include <gtest/gtest.h>

#include "custom/validation.h"
#include "print.h"
#include "support/files.h"

namespace tovix::custom {
namespace {

namespace fs = std::filesystem;

// The fixture builds a temporary home and a one-folder PATH. "tool" is executable on PATH, "mine"
// is executable in ~/.local/bin, and "plain" is a file that can't be run. The EnvGuard members are
// declared after dir_, so dir_ already exists when their initializers call home() and dir_.path().
class Validation : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folders are created first so that the scripts and the file below have somewhere to go.
    fs::create_directories(home() / ".local/bin");
    fs::create_directories(dir_.path() / "path");
    test::write_script(program(), "exit 0");
    test::write_script(home() / ".local/bin/mine", "exit 0");
    test::write_file(dir_.path() / "plain", "not a program");
  }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path program() const { return dir_.path() / "path/tool"; }

  test::TempDir dir_{"tovix-validation"};
  test::EnvGuard home_{"HOME", home().string()};
  test::EnvGuard path_{"PATH", (dir_.path() / "path").string()};
};

// One row of the refusal table: a label for SCOPED_TRACE, the draft to check, and the code and
// detail expected in the "input" error body.
struct Refusal {
  const char* what;
  Draft draft;
  std::string code;
  std::optional<std::string> detail;
};

TEST_F(Validation, RefusalsInOrder) {
  const std::string tool = program().string();
  // 41 single-byte characters are one over the limit. Forty "é" are 80 bytes yet pass in Accepted,
  // so the name limit counts characters, not bytes.
  const std::string long_name(41, 'x');
  std::string forty_wide;
  for (int i = 0; i < 40; ++i) forty_wide += "é";
  // Sixty-five variables are one more than the 64 that Accepted lets through.
  std::map<std::string, std::string> too_many;
  for (int i = 0; i < 65; ++i) too_many["V" + std::to_string(i)] = "x";
  std::string args65;
  // Sixty-five copies of "a " make 65 words, one more than the 64 that pass; the trailing space
  // adds no word.
  for (int i = 0; i < 65; ++i) args65 += "a ";

  // The order of the rows follows the order of the checks. Surrounding blanks are trimmed before
  // the name is compared, so "  codex " is taken. "MINE" clashes with the other agent "Mine", so
  // names are compared without case. The engine is compared exactly, and the detail repeats it
  // untrimmed. "MY-VAR" sorts before "PATH" in the map, so it is reported first even though
  // HOME-like names are refused too.
  const Refusal cases[] = {
      {"blank name", {" \t ", {}, tool, "", {}}, "nameMissing", {}},
      {"41 characters", {long_name, {}, tool, "", {}}, "nameInvalid", {}},
      {"41 wide characters", {forty_wide + "é", {}, tool, "", {}}, "nameInvalid", {}},
      {"tab inside", {"a\tb", {}, tool, "", {}}, "nameInvalid", {}},
      {"C1 control", {"a\xc2\x85" "b", {}, tool, "", {}}, "nameInvalid", {}},
      {"built-in name", {"  codex ", {}, tool, "", {}}, "nameTaken", {}},
      {"built-in name lower", {"cursor", {}, tool, "", {}}, "nameTaken", {}},
      {"other agent's name", {"MINE", {}, tool, "", {}}, "nameTaken", {}},
      {"engine case", {"x", "Claude", tool, "", {}}, "engineUnsupported", "Claude"},
      {"engine blank", {"x", " claude", tool, "", {}}, "engineUnsupported", " claude"},
      {"no command", {"x", {}, "  ", "", {}}, "commandMissing", {}},
      {"ampersands", {"x", {}, "a && b", "", {}}, "badCharacters", "&"},
      // A NUL would cut the command short, silently, where it is run.
      {"NUL in command", {"x", {}, tool + std::string("\0x", 2), "", {}}, "badCharacters", std::string(1, '\0')},
      {"escape in command", {"x", {}, tool + "\x1b[2J", "", {}}, "badCharacters", "\x1b"},
      {"C1 control in command", {"x", {}, tool + "\xc2\x9b", "", {}}, "badCharacters", "\xc2\x9b"},
      {"inline env command", {"x", {}, "FOO=1 claude", "", {}}, "inlineEnv", {}},
      {"command with a flag", {"x", {}, "claude --verbose", "", {}}, "commandNotFound", "claude --verbose"},
      {"relative path", {"x", {}, "./tool", "", {}}, "commandNotFound", "./tool"},
      {"not executable", {"x", {}, (dir_.path() / "plain").string(), "", {}}, "commandNotFound",
       (dir_.path() / "plain").string()},
      {"8193 bytes", {"x", {}, tool, std::string(8193, 'a'), {}}, "tooLong", {}},
      {"pipe in arguments", {"x", {}, tool, "a | b", {}}, "badCharacters", "|"},
      {"NUL in arguments", {"x", {}, tool, std::string("a\0b", 3), {}}, "badCharacters", std::string(1, '\0')},
      {"open quote", {"x", {}, tool, "\"abc", {}}, "unbalancedQuote", {}},
      {"65 arguments", {"x", {}, tool, args65, {}}, "tooLong", {}},
      {"inline env argument", {"x", {}, tool, "lower=1 --x", {}}, "inlineEnv", {}},
      {"resume with value", {"x", {}, tool, "--resume=abc", {}}, "sessionFlag", "--resume"},
      {"short cluster", {"x", {}, tool, "-v -pr", {}}, "sessionFlag", "-pr"},
      {"65 variables", {"x", {}, tool, "", too_many}, "tooLong", {}},
      {"hyphen sorts first", {"x", {}, tool, "", {{"PATH", "/x"}, {"MY-VAR", "1"}}}, "badEnvName", "MY-VAR"},
      {"HOME", {"x", {}, tool, "", {{"HOME", "/x"}}}, "reservedEnv", "HOME"},
      {"line feed", {"x", {}, tool, "", {{"A", "1\n2"}}}, "badEnvValue", "A"},
      {"NUL in value", {"x", {}, tool, "", {{"A", std::string("1\0" "2", 3)}}}, "badEnvValue", "A"},
      {"long value", {"x", {}, tool, "", {{"A", std::string(8193, 'v')}}}, "badEnvValue", "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The second argument lists the names of the other custom agents; "Mine" is what makes the
    // "MINE" row clash.
    auto result = validate_custom_name(c.draft, {"Mine"});
    ASSERT_FALSE(result);
    // Every refusal has the category "input". The detail carries the offending character, flag,
    // name or command, or nothing at all.
    EXPECT_EQ(result.error(), (ControlErrorBody{"input", c.code, c.detail}));
  }
}

TEST_F(Validation, Accepted) {
  std::string forty_wide;
  for (int i = 0; i < 40; ++i) forty_wide += "é";
  std::map<std::string, std::string> sixty_four;
  for (int i = 0; i < 64; ++i) sixty_four["V" + std::to_string(i)] = "x";
  const std::string exactly(8192, 'a');

  // Name and command are trimmed, and " tool " is resolved through PATH to its full path. The
  // quoted "a b" stays one argument. The variable "home" is accepted, while "HOME" is refused in
  // the table, so the reserved-name check is case-sensitive.
  auto plain = validate_custom_name({"  Claude  ", std::nullopt, " tool ", "--verbose \"a b\"", {{"home", "x"}}}, {});
  ASSERT_TRUE(plain) << plain.error().code;
  EXPECT_EQ(plain->name, "Claude");
  EXPECT_EQ(plain->command, program());
  EXPECT_EQ(plain->args, (std::vector<std::string>{"--verbose", "a b"}));

  // These are the upper bounds that still pass: 40 wide characters, 64 variables and exactly 8192
  // bytes of arguments.
  EXPECT_TRUE(validate_custom_name({forty_wide, "claude", program().string(), "", sixty_four}, {}));
  EXPECT_TRUE(validate_custom_name({"x", {}, program().string(), exactly, {}}, {}));
  // "--resume-session-at" is not taken for "--resume", and "-v", "-x" and a lone "-" are ordinary
  // flags.
  EXPECT_TRUE(validate_custom_name({"x", {}, program().string(), "-v --resume-session-at=1 -x -", {}}, {}));

  // The launch settings have no name to check.
  auto command_only = validate_custom_command({"", "other", "~/.local/bin/mine", "", {}});
  // validate_custom_command accepts the engine "other" and an empty name. It expands "~/" against
  // the HOME set by the fixture.
  ASSERT_TRUE(command_only);
  EXPECT_EQ(command_only->name, "");
  EXPECT_EQ(command_only->command, home() / ".local/bin/mine");
  // A bare name falls back to ~/.local/bin after PATH.
  EXPECT_EQ(resolve_command_path("mine"), home() / ".local/bin/mine");
}

// A bare name is looked up in PATH before ~/.local/bin, so the copy in PATH wins. A relative path
// with a slash resolves to nothing, and so does a directory.
TEST_F(Validation, PathWinsOverLaterFolders) {
  test::write_script(home() / ".local/bin/tool", "exit 0");
  EXPECT_EQ(resolve_command_path("tool"), program());
  EXPECT_EQ(resolve_command_path("path/tool"), std::nullopt);
  EXPECT_EQ(resolve_command_path(dir_.path().string()), std::nullopt);
}

// Double or single quotes group words and are stripped. Adjacent quoted and unquoted pieces join
// into one word, "" yields an empty word, and a backslash stays literal. Spaces and tabs separate
// words, and an empty line yields no words.
TEST(ArgumentSplitter, Words) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"--flag \"a b\" \"c d\"", {"--flag", "a b", "c d"}},
      {"\"\"", {""}},
      {"'say \"hi\"'", {"say \"hi\""}},
      {"a' 'b", {"a b"}},
      {"  a \t b  ", {"a", "b"}},
      {"back\\slash", {"back\\slash"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto words = split_arguments(c.line);
    ASSERT_TRUE(words);
    EXPECT_EQ(*words, c.words);
  }
}

// The first session flag found is returned. A long flag with "=value" is reported by its name
// alone, while short forms are reported whole, such as "-pc" and "-r=abc". "-pr" is refused in the
// table, but "-prx" is not flagged here.
TEST(SessionFlags, Table) {
  struct Case {
    std::vector<std::string> words;
    std::optional<std::string> flag;
  };
  const Case cases[] = {
      {{"--continue"}, "--continue"},
      {{"--session-id=1"}, "--session-id"},
      {{"--fork-session"}, "--fork-session"},
      {{"-r"}, "-r"},
      {{"-pc"}, "-pc"},
      {{"-r=abc"}, "-r=abc"},
      {{"-p", "-v", "-x", "-", "--resume-session-at", "--verbose", "plain"}, std::nullopt},
      {{"-prx"}, std::nullopt},
  };
  // nullopt means no session flag was found in the words.
  for (const auto& c : cases) EXPECT_EQ(check_session_flags(c.words), c.flag);
}

}  // namespace
}  // namespace tovix::custom
