// Finding `agy`, its settings and its sign-in answer.
#include "antigravity/locate.h"

#include <gtest/gtest.h>

#include "agents/status.h"
#include "agy_folder.h"

namespace tovix::antigravity {
namespace {

namespace fs = std::filesystem;

// Each test gets a bin folder inside the fixture's temporary folder. SHELL is /bin/true for the
// whole test, so any shell started from it exits at once and prints nothing.
class AgyLocate : public fixture::AgyFolder {
 protected:
  AgyLocate() { fs::create_directories(bin_); }
  fs::path bin_ = dir_.path() / "bin";
  test::EnvGuard shell_{"SHELL", "/bin/true"};
};

TEST_F(AgyLocate, TheNamedProgramThroughItsLinks) {
  test::write_script(bin_ / "agy-real", "exit 0");
  fs::create_symlink(bin_ / "agy-real", bin_ / "agy-link");
  {
    // The variable names a symlink, and the expected result is the canonical path of the file it
    // points to, so links are followed all the way to the real program.
    test::EnvGuard named("TOVIX_ANTIGRAVITY", (bin_ / "agy-link").string());
    EXPECT_EQ(find_antigravity_binary(), fs::canonical(bin_ / "agy-real"));
  }
  // The named path does not exist, yet a working `agy` is now on PATH. The result is still empty:
  // once the variable is set, PATH is not searched.
  test::EnvGuard named("TOVIX_ANTIGRAVITY", (bin_ / "missing").string());
  test::PathGuard path(bin_);
  fs::copy_file(bin_ / "agy-real", bin_ / "agy");
  EXPECT_FALSE(find_antigravity_binary()) << "a named program is never searched for";
}

TEST_F(AgyLocate, OnlyTheExactGeminiProvider) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"modelProvider": "gemini", "model": "x"})", true},
      {R"({"modelProvider": "Gemini"})", false},
      {R"({"modelProvider": 1})", false},
      {R"(["modelProvider", "gemini"])", false},
      {"not json", false},
  };
  // Only that key with the exact lowercase string inside a JSON object counts. A capitalised
  // value, a number, an array holding the same words and text that isn't JSON all give false.
  for (const auto& [text, gemini] : cases) {
    test::write_file(data_ / "settings.json", text);
    EXPECT_EQ(uses_gemini_provider(), gemini) << text;
  }
  // With no settings file the settings read as null, and the provider check answers false rather
  // than failing.
  fs::remove(data_ / "settings.json");
  EXPECT_TRUE(read_antigravity_settings().is_null());
  EXPECT_FALSE(uses_gemini_provider());
}

TEST_F(AgyLocate, SignInAnswers) {
  struct Case {
    const char* name;
    std::string script;
    std::uint8_t state;
  };
  // The state comes from the output's wording as well as the exit status. Tab-separated lines mean
  // signed in. Sign-in wording means signed out even on exit 0. A failure naming the key means
  // signed out. Other output, or other failures, mean unsure.
  const std::vector<Case> cases = {
      {"models listed", R"(printf 'gemini-3\tGemini 3\r\n')", agents::sign_in::kSignedIn},
      {"no tab in any line", "echo gemini-3", agents::sign_in::kUnsure},
      {"asks to sign in, yet exits 0", "echo 'Please sign in first'", agents::sign_in::kSignedOut},
      {"a failure naming the key", "echo 'GEMINI_API_KEY is not set' >&2; exit 1", agents::sign_in::kSignedOut},
      {"another failure", "echo 'something broke' >&2; exit 1", agents::sign_in::kUnsure},
  };
  for (const auto& c : cases) {
    // Before each case's own lines, the script writes the auto-update variable and its arguments
    // to agy.args. Each case therefore also checks that the probe runs `agy models` with that
    // variable set to 1.
    test::write_script(bin_ / "agy", "echo \"$AGY_CLI_DISABLE_AUTO_UPDATE $*\" > \"$0.args\"\n" + c.script);
    EXPECT_EQ(probe_antigravity_sign_in(bin_ / "agy"), c.state) << c.name;
    EXPECT_EQ(test::read_file(bin_ / "agy.args"), "1 models\n") << c.name;
  }
  // A program that doesn't exist gives unknown, which is kept apart from the unsure answer of a
  // program that ran.
  EXPECT_EQ(probe_antigravity_sign_in(bin_ / "absent"), agents::sign_in::kUnknown);
}

}  // namespace
}  // namespace tovix::antigravity
