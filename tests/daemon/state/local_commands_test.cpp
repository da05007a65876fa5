/*
 * Tests the command-line output builders and local commands. Each builder gets a fixed "now", so
 * relative ages come out the same on every run. format_age turns a millisecond timestamp into
 * text. project_list_output renders projects and their chats as a summary or as JSON.
 * devices_output renders paired phones. The fixture tests point TOVIX_HOME at a fresh temporary
 * folder, so unpair_command and devices_command work on a private devices.json.
 */
#include "cli/local_commands.h"

#include <cstdlib>
#include <filesystem>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "support/files.h"

namespace tovix::cli {
namespace {

namespace fs = std::filesystem;

// Times are in milliseconds, as the cases below show: 60'000 reads as "1m ago".
constexpr std::int64_t kNow = 1'800'000'000'000;

// Each case sits just below or just above a unit change, and ages are rounded down. For example,
// 3'599'999 ms is 59.99 minutes and prints "59m ago". A negative age is a time in the future, and
// it still reads "just now".
TEST(FormatAge, Boundaries) {
  struct Case {
    std::optional<std::int64_t> ago;  // none: no time
    const char* text;
  } cases[] = {
      {std::nullopt, "-"},     {-5'000, "just now"},     {0, "just now"},
      {59'999, "just now"},    {60'000, "1m ago"},       {3'599'999, "59m ago"},
      {3'600'000, "1h ago"},   {86'399'999, "23h ago"},  {86'400'000, "1d ago"},
      {86'400'000LL * 400, "400d ago"},
  };
  for (const auto& c : cases) {
    // The timestamp is kNow minus the age, so a negative age gives a time after kNow.
    const auto time = c.ago ? std::optional<std::int64_t>(kNow - *c.ago) : std::nullopt;
    // The streamed age names the failing case, with -1 standing for the empty one.
    EXPECT_EQ(format_age(time, kNow), c.text) << (c.ago ? *c.ago : -1);
  }
  // A time at the far end of the range must not overflow the difference.
  EXPECT_EQ(format_age(INT64_MIN, INT64_MAX), "213503982334d ago");
}

// Sets only the four given fields; every other field keeps its default.
model::ChatSummary chat(std::string id, std::string title, std::string agent, std::string state) {
  model::ChatSummary c;
  c.id = std::move(id);
  c.title = std::move(title);
  c.agent = std::move(agent);
  c.state = std::move(state);
  return c;
}

// The three chats cover an untagged line, a line with no activity time, and a line with every tag
// note.
std::vector<model::Project> sample_projects() {
  model::Project web;
  web.path = "/Users/me/web";
  web.name = i18n::Text::from("web");
  auto plain = chat("c1", "Fix the build", "claude", "idle");
  // 120'000 ms is two minutes, which prints "2m ago".
  plain.last_activity_at = kNow - 120'000;
  auto running = chat("c2", "Refactor", "codex", "running");
  auto tagged = chat("c3", "Try", "cursor", "needsYou");
  tagged.read_only = "terminal";
  tagged.source = "phone";
  tagged.is_archived = true;
  // Two whole days, which prints "2d ago".
  tagged.last_activity_at = kNow - 2 * 86'400'000LL;
  web.chats = {plain, running, tagged};
  web.chat_count = 3;

  model::Project old;
  old.path = "/Users/me/old";
  old.name = i18n::Text::from("old");
  old.is_archived = true;
  old.chat_count = 0;
  return {web, old};
}

TEST(ProjectList, TextWithTagNotes) {
  EXPECT_EQ(project_list_output(sample_projects(), false, kNow),
            "2 projects, 3 chats\n"
            "\n"
            "web  (/Users/me/web)\n"
            "  - Fix the build  · 2m ago  · c1\n"
            "  - Refactor  · -  · c2  [codex, running]\n"
            "  - Try  · 2d ago  · c3  [cursor, needsYou, readOnly:terminal, phone, archived]\n"
            "\n"
            "old  (/Users/me/old)  [archived]\n"
            "\n");
  // An empty list still prints the count line followed by a blank line.
  EXPECT_EQ(project_list_output({}, false, kNow), "0 projects, 0 chats\n\n");
}

TEST(ProjectList, JsonIsSortedPrettyAndRenderedInEnglish) {
  EXPECT_EQ(project_list_output({}, true, kNow), "[]\n");

  // The name has translations, and the JSON output must pick the English one.
  static constexpr i18n::TextEntry kChats{"Chats", "对话", "チャット", "채팅"};
  model::Project p;
  p.path = "chats";
  p.name = i18n::Text(kChats);
  p.kind = "chats";
  p.chat_count = 1;
  auto c = chat("id1", "T", "claude", "idle");
  c.last_activity_at = 5;
  p.chats = {c};
  const std::string out = project_list_output({p}, true, kNow);
  EXPECT_EQ(out.substr(0, 4), "[\n  ");
  EXPECT_EQ(out.back(), '\n');
  EXPECT_NE(out.find("\"name\": \"Chats\""), std::string::npos) << out;
  // The key order ("chatCount" before "chats", "id" before "title") checks that keys are sorted.
  EXPECT_LT(out.find("\"chatCount\""), out.find("\"chats\""));
  EXPECT_LT(out.find("\"id\": \"id1\""), out.find("\"title\""));
  // The trailing comma shows that another key follows lastActivityAt.
  EXPECT_NE(out.find("\"lastActivityAt\": 5,"), std::string::npos);
  // An unset read_only field is written as null and is not left out.
  EXPECT_NE(out.find("\"readOnly\": null"), std::string::npos);
}

// added_at is three days before kNow, so every line reads "paired 3d ago".
state::Device device(std::string key, std::string name) {
  state::Device d;
  d.key = std::move(key);
  d.name = std::move(name);
  d.added_at = kNow - 3 * 86'400'000LL;
  return d;
}

TEST(DevicesOutput, Lines) {
  EXPECT_EQ(devices_output({}, kNow), "No paired phones. Run `tovix pair`.\n");

  // A 64-character key is cut to its first 12 characters plus an ellipsis.
  auto a = device("0123456789abcdef" + std::string(48, '0'), "iPhone");
  a.last_seen = kNow - 30'000;
  a.push_env = "relay";
  a.push_kinds = {"needsYou", "finished"};
  auto b = device("abc", "Old phone");  // a short key is shown whole
  b.push_env = "simulator";
  // A device with no push_env prints "no push" instead of a push section.
  auto c = device("ffffffffffffffff", "No push");
  EXPECT_EQ(devices_output({a, b, c}, kNow),
            "iPhone  0123456789ab…  paired 3d ago  seen just now  push: relay [\"needsYou\", \"finished\"]\n"
            "Old phone  abc…  paired 3d ago  seen -  push: simulator []\n"
            "No push  ffffffffffff…  paired 3d ago  seen -  no push\n");
}

// The members start in the order they are declared. home_ reads dir_, and the environment guard
// reads home_, so this order must stay.
class LocalCommandsHome : public ::testing::Test {
 protected:
  // Fails at once rather than letting TOVIX_HOME be set to an empty path.
  void SetUp() override { ASSERT_FALSE(home_.empty()); }
  test::TempDir dir_{"tovix-local"};
  fs::path home_ = dir_.path();
  test::EnvGuard home_env_{"TOVIX_HOME", home_.string()};
};

// The argument is matched as a key prefix. "aaaa" matches both phones and is refused, "nobody"
// matches neither, and "aaaa2" picks one phone.
TEST_F(LocalCommandsHome, UnpairByKeyPrefixAndRefusals) {
  ASSERT_TRUE(state::add_device("aaaa1111" + std::string(56, '0'), "Work phone", std::nullopt));
  ASSERT_TRUE(state::add_device("aaaa2222" + std::string(56, '0'), "Home phone", std::nullopt));

  testing::internal::CaptureStdout();
  EXPECT_EQ(unpair_command("aaaa").error(), "aaaa matches more than one phone");
  EXPECT_EQ(unpair_command("nobody").error(), "no paired phone matches nobody");
  EXPECT_TRUE(unpair_command("aaaa2").has_value());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Removed Home phone. The running daemon disconnects it within a second or two.\n");
  ASSERT_EQ(state::load_devices_or_empty().size(), 1u);
}

// "[{" is cut-off JSON. The command still prints the empty-list line on stdout and reports the
// file path on stderr.
TEST_F(LocalCommandsHome, DevicesWithDamagedFileShowsNoPhones) {
  test::write_file(home_ / "devices.json", "[{");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  devices_command();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "No paired phones. Run `tovix pair`.\n");
  EXPECT_TRUE(err.starts_with("paired phones: " + (home_ / "devices.json").string() + " can't be read: "))
      << err;
}

}  // namespace
}  // namespace tovix::cli
